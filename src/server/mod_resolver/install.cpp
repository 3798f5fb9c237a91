#include "server/mod_resolver/install.hpp"

#include "core/http/os_error.hpp"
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

}  // namespace

core::Error unsafe_file_name(std::string_view name) {
  return core::Error("Modrinth names the file \"" + std::string(name) +
                     "\", which is not a plain file name, so it is not written");
}

core::Task<core::Result<std::vector<std::string>>> install_version(const modrinth::ModrinthClient& client,
                                                                   ServerInstance server, std::string project_type,
                                                                   std::string version_id) {
  if (project_type == "modpack") co_return core::Error(std::string(kModpackRefused));

  const fs::path folder = server.dir / install_folder(project_type);
  const auto loader = modrinth_loader(server.config.loader);
  std::vector<std::string> work{std::move(version_id)};
  std::set<std::string> taken_versions;
  std::set<std::string> handled_projects;
  std::vector<std::string> installed;

  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    if (!taken_versions.insert(id).second) continue;

    auto fetched = co_await client.get_version(id);
    if (!fetched) co_return std::move(fetched).error();
    const modrinth::ProjectVersion version = std::move(fetched).value();
    if (!handled_projects.insert(version.project_id).second) continue;

    const modrinth::VersionFile* file = chosen_file(version);
    if (!file) co_return core::Error("version " + id + " has no downloadable files");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return core::Error(core::os_error(ec.value()).message);
    if (!is_bare_file_name(file->filename)) co_return unsafe_file_name(file->filename);
    const fs::path target = folder / file->filename;

    if (entry_exists(target)) {
      installed.push_back(file->filename);
      continue;
    }
    auto bytes = co_await download_verified(client, *file);
    if (!bytes) co_return std::move(bytes).error();
    auto write = [&target, &bytes] { return modrinth::write_new_file(target, *bytes); };
    auto written = co_await core::spawn_blocking(write);
    if (!written) co_return std::move(written).error();
    installed.push_back(file->filename);
    // Another install put a file under that name meanwhile: it counts as present.
    if (!*written) continue;

    for (const auto& dependency : version.dependencies) {
      if (dependency.dependency_type != "required") continue;
      if (dependency.version_id) {
        work.push_back(*dependency.version_id);
      } else if (dependency.project_id && !handled_projects.contains(*dependency.project_id)) {
        auto versions = co_await client.get_project_versions(*dependency.project_id, loader, server.config.version);
        if (versions && !versions->empty()) work.push_back(versions->front().id);
      }
    }
  }
  co_return installed;
}

}  // namespace hq::server::mod_resolver
