#include "server/mod_resolver/dependency_pass.hpp"

#include "modrinth/verified_file.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

namespace fs = std::filesystem;

// The digests of the folder's ".jar" files (a disabled mod is not one).
std::optional<std::vector<std::string>> jar_digests(const fs::path& folder) {
  const auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  std::vector<std::string> digests;
  for (const auto& entry : *entries) {
    if (entry.is_directory || extension(entry.name) != "jar") continue;
    if (auto digest = file_sha1(entry.path)) digests.push_back(std::move(*digest));
  }
  return digests;
}

}  // namespace

core::Task<std::vector<std::string>> install_missing_dependencies(const modrinth::ModrinthClient& client,
                                                                  ServerInstance server) {
  std::vector<std::string> written;
  const Loader loader = server.config.loader;
  if (loader != Loader::fabric && loader != Loader::forge) co_return written;

  const fs::path folder = server.dir / "mods";
  auto hash = [&folder] { return jar_digests(folder); };
  auto digests = co_await core::spawn_blocking(hash);
  if (!digests || digests->empty()) co_return written;

  auto versions = co_await client.get_versions_by_hashes(std::move(*digests));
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
    auto list = co_await client.get_project_versions(project, filter, server.config.version);
    if (!list || list->empty()) continue;
    const modrinth::VersionFile* file = chosen_file(list->front());
    if (!file || !is_bare_file_name(file->filename)) continue;
    const fs::path target = folder / file->filename;
    if (entry_exists(target)) continue;
    auto bytes = co_await download_verified(client, *file);
    if (!bytes) continue;
    auto write = [&target, &bytes] { return modrinth::write_new_file(target, *bytes); };
    auto placed = co_await core::spawn_blocking(write);
    if (placed && *placed) written.push_back(file->filename);
  }
  co_return written;
}

}  // namespace hq::server::mod_resolver
