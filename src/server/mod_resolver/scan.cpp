/*
 * Builds the listing of a server's content files together with what Modrinth knows of them.
 * find_content_files walks the loader's content folders on a blocking thread and hashes the
 * regular files. scan_installed_content then makes one digest look-up and one project look-up,
 * plus one version-list request per enabled project, to mark available updates. list_content finds
 * the server and builds a client bound to `stop`. A failed look-up leaves entries without Modrinth
 * details instead of failing the listing.
 */
#include "server/mod_resolver/scan.hpp"

#include "server/files/entry_id.hpp"
#include "server/manager/manager.hpp"
#include "server/mod_resolver/content_folders.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

struct FoundFile {
  std::string name;  // as text
  std::string native;  // as the folder holds it
  std::string dir;
  std::optional<std::string> digest;
  std::uint64_t size = 0;
  bool disabled = false;
};

std::vector<FoundFile> find_content_files(const ServerInstance& server) {
  std::vector<FoundFile> found;
  for (const auto& dir : content_dirs(server.config.loader)) {
    const auto folder = ContentFolder::open(server.dir, dir, false);
    if (!folder) continue;
    const auto entries = folder->list();
    if (!entries) continue;
    for (const auto& entry : *entries) {
      // Disabled files are kept and only flagged, so they appear in the listing with the others.
      if (entry.is_directory || !is_content_name(entry.name)) continue;
      // A link is listed as it lies, and never read.
      std::optional<std::string> digest = entry.is_regular ? folder->sha1(entry.native) : std::nullopt;
      found.push_back(
          FoundFile{entry.name, entry.native, dir, std::move(digest), entry.size, is_disabled_name(entry.name)});
    }
  }
  return found;
}

}  // namespace

core::Task<std::vector<ContentEntry>> scan_installed_content(ServerInstance server,
                                                             const modrinth::ModrinthClient& client) {
  auto walk = [&server] { return find_content_files(server); };
  const std::vector<FoundFile> files = co_await core::spawn_blocking(walk);

  std::vector<std::string> digests;
  for (const auto& file : files) {
    // A file with no digest, such as a link or a file that could not be hashed, is not looked up
    // and is listed with its file details only.
    if (file.digest) digests.push_back(*file.digest);
  }
  auto looked_up = co_await client.get_versions_by_hashes(std::move(digests));
  // When the look-up fails, the map is empty and no entry gets project details or an update check.
  const modrinth::VersionsByHash versions = looked_up ? std::move(looked_up).value() : modrinth::VersionsByHash{};

  std::set<std::string> project_ids;
  for (const auto& [digest, version] : versions) project_ids.insert(version.project_id);
  std::vector<std::string> ids(project_ids.begin(), project_ids.end());
  auto fetched = co_await client.get_projects(std::move(ids));
  std::unordered_map<std::string, modrinth::ProjectDetail> projects;
  if (fetched) {
    for (auto& project : *fetched) projects.emplace(project.id, std::move(project));
  }

  const auto loader = modrinth_loader(server.config.loader);
  // Projects whose version list failed or was empty are cached as none, so they are requested once
  // per scan, like every other project.
  std::unordered_map<std::string, std::optional<std::string>> newest;  // project id to its newest version id
  std::vector<ContentEntry> listing;
  listing.reserve(files.size());
  for (const auto& file : files) {
    ContentEntry entry;
    entry.filename = file.name;
    entry.content_dir = file.dir;
    entry.disabled = file.disabled;
    entry.size = file.size;
    // The id is built from the folder and the name as the folder holds it, not from the text form
    // shown to users.
    entry.id = files::entry_id(file.dir + "/" + file.native);
    const auto version = file.digest ? versions.find(*file.digest) : versions.end();
    if (version != versions.end()) {
      const modrinth::ProjectVersion& owner = version->second;
      entry.project_id = owner.project_id;
      entry.version_number = owner.version_number;
      if (const auto project = projects.find(owner.project_id); project != projects.end()) {
        entry.slug = project->second.slug;
        entry.project_type = project->second.project_type;
        entry.client_side = project->second.client_side;
        entry.title = project->second.title;
        entry.icon_url = project->second.icon_url;
      }
      // Disabled files get no update check, so they cost no version-list request.
      if (!file.disabled) {
        auto cached = newest.find(owner.project_id);
        if (cached == newest.end()) {
          auto list = co_await client.get_project_versions(owner.project_id, loader, server.config.version);
          std::optional<std::string> first;
          if (list && !list->empty()) first = list->front().id;
          cached = newest.emplace(owner.project_id, std::move(first)).first;
        }
        // If the newest listed version is "B" and the file belongs to "A", an update is shown;
        // with no newest known, none is.
        entry.update_available = cached->second && *cached->second != owner.id;
      }
    }
    listing.push_back(std::move(entry));
  }
  co_return listing;
}

core::Task<core::Result<std::vector<ContentEntry>>> list_content(ServerManager& manager, ServerId id,
                                                                 std::stop_token stop) {
  auto server = co_await manager.get(id);
  if (!server) co_return core::Error("no such server");
  const auto shared = manager.modrinth();
  if (!shared) co_return core::Error("the Modrinth client is not available");
  // A client is built for each call with the caller's `stop`, so stopping cancels this scan's
  // requests without affecting the shared client.
  const modrinth::ModrinthClient client(
      modrinth::for_lookup(shared->options(), manager.outside_shares(), core::LookupKind::content, std::move(stop)));
  co_return co_await scan_installed_content(std::move(*server), client);
}

}  // namespace hq::server::mod_resolver
