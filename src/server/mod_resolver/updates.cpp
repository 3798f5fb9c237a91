#include "server/mod_resolver/updates.hpp"

#include "core/http/digest.hpp"
#include "modrinth/verified_file.hpp"
#include "platform/utf8.hpp"
#include "server/manager/manager.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidPath = "invalid path";

// What replaces an installed file.
struct Replacement {
  modrinth::VersionFile file;
  std::string new_name;  // the file's name, with ".disabled" kept from the old name
};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

core::Error name_taken(const std::string& name) {
  return core::Error("a different file named " + name + " is already in the folder, so the update was not made");
}

// The newest version's file when it is another version than `installed`;
// none when there is nothing to update (the versions request's error passes).
core::Task<core::Result<std::optional<modrinth::VersionFile>>> newer_file(const modrinth::ModrinthClient& client,
                                                                        const ServerInstance& server,
                                                                        const modrinth::ProjectVersion& installed) {
  auto list = co_await client.get_project_versions(installed.project_id, modrinth_loader(server.config.loader),
                                                   server.config.version);
  if (!list) co_return std::move(list).error();
  if (list->empty() || list->front().id == installed.id) co_return std::optional<modrinth::VersionFile>{};
  const modrinth::VersionFile* file = chosen_file(list->front());
  if (!file) co_return std::optional<modrinth::VersionFile>{};
  co_return std::optional<modrinth::VersionFile>(*file);
}

// Puts the verified bytes under the new name beside the old file, then
// removes the old file (a failed removal leaves both). False when a
// different file already has the new name; nothing changed then.
core::Result<bool> replace_file(const fs::path& old_path, const std::string& new_name, std::string_view bytes) {
  const fs::path target = old_path.parent_path() / new_name;
  if (target == old_path) {
    if (auto written = modrinth::write_file_replacing(target, bytes); !written) return std::move(written).error();
    return true;
  }
  auto placed = modrinth::write_new_file(target, bytes);
  if (!placed || !*placed) return placed;
  std::error_code ec;
  fs::remove(old_path, ec);
  return true;
}

std::string new_name_for(const std::string& old_name, const std::string& filename) {
  return is_disabled_name(old_name) ? filename + std::string(kDisabledSuffix) : filename;
}

}  // namespace

core::Task<core::Result<std::optional<UpdatedFile>>> update_one_mod(ServerManager& manager,
                                                                    const modrinth::ModrinthClient& client,
                                                                    ServerInstance server, std::string path) {
  using Answer = std::optional<UpdatedFile>;
  auto resolved = co_await manager.resolve_path(server.id, std::move(path));
  if (!resolved) co_return std::move(resolved).error();
  const fs::path file_path = *resolved;
  if (!file_path.has_parent_path() || !file_path.has_filename()) co_return core::Error(std::string(kInvalidPath));

  // Only files directly inside a content folder, under the same path rules.
  const auto dirs = content_dirs(server.config.loader);
  bool in_content_folder = false;
  for (const auto& dir : dirs) {
    auto folder = co_await manager.resolve_path(server.id, dir);
    if (folder && *folder == file_path.parent_path()) in_content_folder = true;
  }
  if (!in_content_folder) {
    co_return core::Error("only files directly inside " + joined(dirs) + " can be updated");
  }

  auto hash = [&file_path] { return core::file_digest_hex(core::DigestAlgorithm::sha1, file_path); };
  auto digest = co_await core::spawn_blocking(hash);
  if (!digest) co_return std::move(digest).error();
  std::vector<std::string> digests{*digest};
  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return std::move(versions).error();
  const auto installed = versions->find(*digest);
  if (installed == versions->end()) co_return Answer{};

  auto newer = co_await newer_file(client, server, installed->second);
  if (!newer) co_return std::move(newer).error();
  if (!*newer) co_return Answer{};
  const modrinth::VersionFile file = std::move(**newer);
  if (!is_bare_file_name(file.filename)) co_return core::Error(std::string(kInvalidPath));

  const std::string old_name = platform::utf8_lossy(file_path.filename().native());
  const std::string new_name = new_name_for(old_name, file.filename);
  const fs::path target = file_path.parent_path() / new_name;
  if (target != file_path && entry_exists(target)) co_return name_taken(new_name);

  auto bytes = co_await download_verified(client, file);
  if (!bytes) co_return std::move(bytes).error();
  auto replace = [&file_path, &new_name, &bytes] { return replace_file(file_path, new_name, *bytes); };
  auto replaced = co_await core::spawn_blocking(replace);
  if (!replaced) co_return std::move(replaced).error();
  if (!*replaced) co_return name_taken(new_name);
  co_return Answer(UpdatedFile{old_name, new_name});
}

core::Task<core::Result<std::vector<UpdatedFile>>> update_all_mods(ServerManager& manager,
                                                                   const modrinth::ModrinthClient& client,
                                                                   ServerId id) {
  auto found = co_await manager.get(id);
  if (!found) co_return core::Error("no such server");
  const ServerInstance server = std::move(*found);
  const std::string folder_name = mods_folder(server.config.loader);
  const fs::path folder = server.dir / folder_name;

  auto walk = [&folder]() -> core::Result<std::map<std::string, fs::path>> {
    auto entries = list_folder(folder);
    if (!entries) return std::move(entries).error();
    std::map<std::string, fs::path> by_digest;
    for (const auto& entry : *entries) {
      const auto ext = extension(entry.name);
      if (ext != "jar" && ext != "zip") continue;
      if (auto digest = file_sha1(entry.path)) by_digest.insert_or_assign(std::move(*digest), entry.path);
    }
    return by_digest;
  };
  auto files = co_await core::spawn_blocking(walk);
  if (!files) co_return std::move(files).error();
  std::vector<UpdatedFile> updated;
  if (files->empty()) co_return updated;

  std::vector<std::string> digests;
  for (const auto& [digest, path] : *files) digests.push_back(digest);
  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return std::move(versions).error();

  for (const auto& [digest, old_path] : *files) {
    const auto installed = versions->find(digest);
    if (installed == versions->end()) continue;
    auto newer = co_await newer_file(client, server, installed->second);
    if (!newer || !*newer) continue;
    const modrinth::VersionFile file = std::move(**newer);
    const std::string old_name = platform::utf8_lossy(old_path.filename().native());
    if (old_name == file.filename || !is_bare_file_name(file.filename)) continue;
    if (entry_exists(folder / file.filename)) continue;  // never another file's name
    auto bytes = co_await download_verified(client, file);
    if (!bytes) continue;
    auto replace = [&old_path, &file, &bytes] { return replace_file(old_path, file.filename, *bytes); };
    auto replaced = co_await core::spawn_blocking(replace);
    if (!replaced || !*replaced) continue;
    updated.push_back(UpdatedFile{old_name, file.filename});
  }

  if (!updated.empty()) {
    std::string changed = folder_name + "/";
    co_await manager.on_content_changed(id, std::move(changed));
  }
  co_return updated;
}

}  // namespace hq::server::mod_resolver
