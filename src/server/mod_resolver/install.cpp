#include "server/mod_resolver/install.hpp"

#include "modrinth/verified_file.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <optional>
#include <set>
#include <utility>

namespace hq::server::mod_resolver {

core::Error unsafe_file_name(std::string_view name) {
  return core::Error("Modrinth names the file \"" + std::string(name) +
                     "\", which is not a plain file name, so it is not written");
}

core::Error other_file_in_place(std::string_view name, std::string_view folder) {
  return core::Error("a different file named " + std::string(name) + " is already in " + std::string(folder) +
                     ", so it was not installed");
}

core::Error folder_in_place(std::string_view name, std::string_view folder) {
  return core::Error("a folder named " + std::string(name) + " is in " + std::string(folder) +
                     ", so the file was not installed");
}

namespace {

// Whether the version's file already stands in the folder: the same bytes
// count as installed; anything else under that name refuses the install.
// A version listing no digest is refused as its download would be.
core::Result<bool> already_installed(const ContentFolder& folder, const std::string& name,
                                     const modrinth::VersionFile& file) {
  const InPlace found = in_place(folder, name, file);
  if (found == InPlace::nothing) return false;
  if (found == InPlace::folder) return folder_in_place(name, folder.name());
  if (!modrinth::has_digest(file)) return modrinth::verify_download(file, {}).error();
  if (found == InPlace::same_file) return true;
  return other_file_in_place(name, folder.name());
}

}  // namespace

core::Task<core::Result<std::vector<std::string>>> install_version(const modrinth::ModrinthClient& client,
                                                                   ServerInstance server, backup::WorkJournal& journal,
                                                                   std::string project_type, std::string version_id) {
  if (project_type == "modpack") co_return core::Error(std::string(kModpackRefused));

  const std::string folder_name = install_folder(project_type);
  std::optional<ContentFolder> folder;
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
    if (!folder) {
      auto open = [&server, &folder_name] { return ContentFolder::open(server.dir, folder_name, true); };
      auto opened = co_await core::spawn_blocking(open);
      if (!opened) co_return core::disk::failure(std::move(opened).error(), download_floor_sentences(file->filename));
      folder.emplace(std::move(opened).value());
    }
    if (auto refused = refused_by_name_rule(file->filename)) co_return std::move(*refused);
    if (!is_bare_file_name(file->filename)) co_return unsafe_file_name(file->filename);
    const std::string& name = file->filename;

    auto present = [&folder, &name, file] { return already_installed(*folder, name, *file); };
    auto found = co_await core::spawn_blocking(present);
    if (!found) co_return std::move(found).error();
    if (*found) {
      installed.push_back(name);
      continue;
    }
    auto downloaded = co_await download_verified(client, *folder, *file, journal);
    if (!downloaded) co_return std::move(downloaded).error();
    auto place = [&downloaded, &name] { return downloaded->place_new(name); };
    auto written = co_await core::spawn_blocking(place);
    if (!written) co_return std::move(written).error();
    if (!*written) {
      // Something took the name meanwhile: it counts only when it is this file.
      auto taken = co_await core::spawn_blocking(present);
      if (!taken) co_return std::move(taken).error();
      if (!*taken) co_return other_file_in_place(name, folder->name());
      installed.push_back(name);
      continue;
    }
    installed.push_back(name);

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
