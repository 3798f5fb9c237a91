#include "server/mod_resolver/dependency_pass.hpp"

#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <optional>
#include <set>
#include <utility>

namespace hq::server::mod_resolver {

core::Task<std::vector<std::string>> install_missing_dependencies(const modrinth::ModrinthClient& unbounded,
                                                                  ServerInstance server, backup::WorkJournal& journal,
                                                                  std::stop_token stop) {
  std::vector<std::string> written;
  const Loader loader = server.config.loader;
  if (loader != Loader::fabric && loader != Loader::forge) co_return written;

  // Every request of the pass watches the stop.
  modrinth::ClientOptions bounded_options = unbounded.options();
  bounded_options.stop = stop;
  const modrinth::ModrinthClient client(std::move(bounded_options));

  auto open = [&server] { return ContentFolder::open(server.dir, "mods", false); };
  auto opened = co_await core::spawn_blocking(open);
  if (!opened) co_return written;
  const ContentFolder folder = std::move(opened).value();
  auto hash = [&folder, &stop] { return jar_digests(folder, stop); };
  const auto jars = co_await core::spawn_blocking(hash);
  if (!jars || jars->empty()) co_return written;
  std::vector<std::string> digests;
  for (const auto& jar : *jars) digests.push_back(jar.sha1);

  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return written;

  std::set<std::string> installed;
  for (const auto& [digest, version] : *versions) installed.insert(version.project_id);
  std::set<std::string> missing;
  for (const auto& [digest, version] : *versions) {
    for (const auto& dependency : version.dependencies) {
      if (dependency.dependency_type == "required" && dependency.project_id &&
          !installed.contains(*dependency.project_id)) {
        missing.insert(*dependency.project_id);
      }
    }
  }

  const auto filter = modrinth_loader(loader);
  for (const auto& project : missing) {
    if (stop.stop_requested()) break;
    auto list = co_await client.get_project_versions(project, filter, server.config.version);
    if (!list || list->empty()) continue;
    const modrinth::VersionFile* file = chosen_file(list->front());
    if (!file || !is_bare_file_name(file->filename)) continue;
    const std::string& name = file->filename;
    auto present = [&folder, &name] { return folder.has_entry(name); };
    if (co_await core::spawn_blocking(present)) continue;
    auto downloaded = co_await download_verified(client, folder, *file, journal);
    if (!downloaded) continue;
    auto place = [&downloaded, &name] { return downloaded->place_new(name); };
    auto placed = co_await core::spawn_blocking(place);
    if (placed && *placed) written.push_back(name);
  }
  co_return written;
}

}  // namespace hq::server::mod_resolver
