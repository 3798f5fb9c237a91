#pragma once
// What Modrinth answers about projects, versions, teams and searches. Each
// record lists its fields once in declaration order; the codec reads them from
// Modrinth's answers (unknown keys skipped, null only for optional texts) and
// writes them back to the dashboard in that same order with every field.

#include "core/codec/describe.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hq::modrinth {

namespace codec = hq::codec;

// ---- search -----------------------------------------------------------------

// One project in a search answer. Unlike ProjectDetail it names the project by
// `project_id` and its followers by `follows`, requires `project_type` and
// defaults the two side fields.
struct SearchHit {
  std::string project_id;
  std::string slug;
  std::string title;
  std::string description;
  std::optional<std::string> icon_url;
  std::uint64_t downloads = 0;
  std::uint64_t follows = 0;
  std::vector<std::string> categories;
  std::string project_type;
  std::string author;
  std::vector<std::string> versions;
  std::string client_side;
  std::string server_side;
};
inline auto describe(codec::tag_t<SearchHit>) {
  using R = SearchHit;
  return codec::record<R>("SearchHit", codec::field("project_id", &R::project_id), codec::field("slug", &R::slug),
                          codec::field("title", &R::title), codec::field("description", &R::description),
                          codec::field("icon_url", &R::icon_url), codec::field("downloads", &R::downloads),
                          codec::field("follows", &R::follows), codec::field("categories", &R::categories),
                          codec::field("project_type", &R::project_type), codec::field("author", &R::author),
                          codec::field("versions", &R::versions),
                          codec::field("client_side", &R::client_side, codec::or_default),
                          codec::field("server_side", &R::server_side, codec::or_default));
}

// One page of search results.
struct SearchResponse {
  std::vector<SearchHit> hits;
  std::uint32_t total_hits = 0;
};
inline auto describe(codec::tag_t<SearchResponse>) {
  using R = SearchResponse;
  return codec::record<R>("SearchResponse", codec::field("hits", &R::hits), codec::field("total_hits", &R::total_hits));
}

// ---- projects ---------------------------------------------------------------

struct GalleryImage {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
};
inline auto describe(codec::tag_t<GalleryImage>) {
  using R = GalleryImage;
  return codec::record<R>("GalleryImage", codec::field("url", &R::url), codec::field("title", &R::title),
                          codec::field("description", &R::description));
}

struct License {
  std::string id;
  std::string name;
  std::optional<std::string> url;
};
inline auto describe(codec::tag_t<License>) {
  using R = License;
  return codec::record<R>("License", codec::field("id", &R::id), codec::field("name", &R::name),
                          codec::field("url", &R::url));
}

// One project. `published` and `updated` are kept exactly as received.
struct ProjectDetail {
  std::string id;
  std::string slug;
  std::string project_type;  // empty when Modrinth leaves it out
  std::string title;
  std::string description;
  std::string body;
  std::optional<std::string> icon_url;
  std::uint64_t downloads = 0;
  std::uint64_t followers = 0;
  std::vector<std::string> categories;
  std::vector<GalleryImage> gallery;
  std::optional<std::string> source_url;
  std::optional<std::string> issues_url;
  std::optional<std::string> wiki_url;
  std::optional<std::string> discord_url;
  std::string client_side;  // "required" marks a mod that players need too
  std::string server_side;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;
  std::string published;
  std::string updated;
  License license;
};
inline auto describe(codec::tag_t<ProjectDetail>) {
  using R = ProjectDetail;
  return codec::record<R>(
      "ProjectDetail", codec::field("id", &R::id), codec::field("slug", &R::slug),
      codec::field("project_type", &R::project_type, codec::or_default), codec::field("title", &R::title),
      codec::field("description", &R::description), codec::field("body", &R::body),
      codec::field("icon_url", &R::icon_url), codec::field("downloads", &R::downloads),
      codec::field("followers", &R::followers), codec::field("categories", &R::categories),
      codec::field("gallery", &R::gallery), codec::field("source_url", &R::source_url),
      codec::field("issues_url", &R::issues_url), codec::field("wiki_url", &R::wiki_url),
      codec::field("discord_url", &R::discord_url), codec::field("client_side", &R::client_side),
      codec::field("server_side", &R::server_side), codec::field("game_versions", &R::game_versions),
      codec::field("loaders", &R::loaders), codec::field("published", &R::published),
      codec::field("updated", &R::updated), codec::field("license", &R::license));
}

// ---- teams ------------------------------------------------------------------

struct TeamUser {
  std::string username;
  std::optional<std::string> avatar_url;
};
inline auto describe(codec::tag_t<TeamUser>) {
  using R = TeamUser;
  return codec::record<R>("TeamUser", codec::field("username", &R::username),
                          codec::field("avatar_url", &R::avatar_url));
}

struct TeamMember {
  std::string role;
  TeamUser user;
};
inline auto describe(codec::tag_t<TeamMember>) {
  using R = TeamMember;
  return codec::record<R>("TeamMember", codec::field("role", &R::role), codec::field("user", &R::user));
}

// ---- versions ---------------------------------------------------------------

// `dependency_type` is free text; installs act on "required" only.
struct VersionDependency {
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string dependency_type;
};
inline auto describe(codec::tag_t<VersionDependency>) {
  using R = VersionDependency;
  return codec::record<R>("VersionDependency", codec::field("project_id", &R::project_id),
                          codec::field("version_id", &R::version_id),
                          codec::field("dependency_type", &R::dependency_type));
}

// The digests as Modrinth sends them (hexadecimal text, not checked here).
struct VersionFileHashes {
  std::optional<std::string> sha512;
  std::optional<std::string> sha1;
};
inline auto describe(codec::tag_t<VersionFileHashes>) {
  using R = VersionFileHashes;
  return codec::record<R>("VersionFileHashes", codec::field("sha512", &R::sha512), codec::field("sha1", &R::sha1));
}

struct VersionFile {
  std::string url;
  std::string filename;
  bool primary = false;
  VersionFileHashes hashes;  // both digests none when Modrinth leaves it out
};
inline auto describe(codec::tag_t<VersionFile>) {
  using R = VersionFile;
  return codec::record<R>("VersionFile", codec::field("url", &R::url), codec::field("filename", &R::filename),
                          codec::field("primary", &R::primary), codec::field("hashes", &R::hashes, codec::or_default));
}

struct ProjectVersion {
  std::string id;
  std::string project_id;
  std::string name;
  std::string version_number;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;
  std::vector<VersionDependency> dependencies;
  std::vector<VersionFile> files;  // may be empty
};
inline auto describe(codec::tag_t<ProjectVersion>) {
  using R = ProjectVersion;
  return codec::record<R>("ProjectVersion", codec::field("id", &R::id), codec::field("project_id", &R::project_id),
                          codec::field("name", &R::name), codec::field("version_number", &R::version_number),
                          codec::field("game_versions", &R::game_versions), codec::field("loaders", &R::loaders),
                          codec::field("dependencies", &R::dependencies), codec::field("files", &R::files));
}

// The answer to a look-up by file digests: digest text to the version that
// owns the file. Digests Modrinth does not know have no entry.
using VersionsByHash = std::map<std::string, ProjectVersion>;

}  // namespace hq::modrinth
