#pragma once
// The game's version manifest and each version's own document: the list of
// versions for the create-server form, a version's server download and the
// Java major version it needs. Nothing is cached; every call fetches afresh.
// The answers' status is not checked: an error page fails as an unreadable
// document.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

// The Java major version of a version whose document names none.
inline constexpr std::uint32_t kDefaultJavaMajor = 21;

struct VersionEntry {
  std::string id;
  std::string url;   // the version's own document
  std::string type;  // "release", "snapshot", "old_beta", ...
};

struct VersionManifest {
  std::vector<VersionEntry> versions;
};

struct DownloadArtifact {
  std::string url;
  std::optional<std::string> sha1;
  std::optional<std::uint64_t> size;
};

struct VersionDownloads {
  std::optional<DownloadArtifact> server;
};

struct JavaVersionInfo {
  std::uint32_t major_version = 0;
};

struct VersionMeta {
  VersionDownloads downloads;
  std::optional<JavaVersionInfo> java_version;
};

inline auto describe(codec::tag_t<VersionEntry>) {
  using R = VersionEntry;
  return codec::record<R>("VersionEntry", codec::field("id", &R::id), codec::field("url", &R::url),
                          codec::field("type", &R::type));
}
inline auto describe(codec::tag_t<VersionManifest>) {
  return codec::record<VersionManifest>("VersionManifest", codec::field("versions", &VersionManifest::versions));
}
inline auto describe(codec::tag_t<DownloadArtifact>) {
  using R = DownloadArtifact;
  return codec::record<R>("DownloadArtifact", codec::field("url", &R::url), codec::field("sha1", &R::sha1),
                          codec::field("size", &R::size));
}
inline auto describe(codec::tag_t<VersionDownloads>) {
  return codec::record<VersionDownloads>("VersionDownloads", codec::field("server", &VersionDownloads::server));
}
inline auto describe(codec::tag_t<JavaVersionInfo>) {
  return codec::record<JavaVersionInfo>("JavaVersionInfo",
                                        codec::field("majorVersion", &JavaVersionInfo::major_version));
}
inline auto describe(codec::tag_t<VersionMeta>) {
  using R = VersionMeta;
  return codec::record<R>("VersionMeta", codec::field("downloads", &R::downloads),
                          codec::field("javaVersion", &R::java_version));
}

// The manifest's address for the base address of the manifest service.
std::string manifest_url(const Settings& settings);

// A stop requested on `stop` ends the look-ups' requests at once (they fail).
core::Task<core::Result<VersionManifest>> fetch_version_manifest(const Settings& settings, std::stop_token stop = {});

// The first entry whose id equals `id` exactly (case and spaces count).
std::optional<VersionEntry> find_version(const VersionManifest& manifest, std::string_view id);

// The version's own document; "unknown vanilla version {}" when the manifest
// lists no such id.
core::Task<core::Result<VersionMeta>> fetch_version_meta(const Settings& settings, std::string version,
                                                        std::stop_token stop = {});

// The Java major version the version needs (kDefaultJavaMajor when its
// document names none).
core::Task<core::Result<std::uint32_t>> required_java_major(const Settings& settings, std::string version,
                                                            std::stop_token stop = {});

// The ids of the "release" entries, and of the "snapshot" entries too when
// asked, in the manifest's order.
// A stop requested on `stop` ends the request at once (it fails).
core::Task<core::Result<std::vector<std::string>>> fetch_version_ids(const Settings& settings,
                                                                     bool include_snapshots,
                                                                     std::stop_token stop = {});
std::vector<std::string> release_version_ids(std::vector<VersionEntry> entries, bool include_snapshots);

}  // namespace hq::server::download
