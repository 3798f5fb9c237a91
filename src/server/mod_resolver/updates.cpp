#include "server/mod_resolver/updates.hpp"

#include "core/http/digest.hpp"
#include "platform/name_rule.hpp"
#include "platform/utf8.hpp"
#include "server/manager/manager.hpp"
#include "server/files/file_place.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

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

// Where update-one finds its file: the place the path names, when that is a
// name directly inside one of the loader's content folders, told by the
// folder's identity (a content folder reached through a link inside the
// server folder counts) and then reached through the folder's own access
// (its link followed, none inside it); none for any other place.
core::Result<std::optional<std::pair<ContentFolder, std::string>>> content_file_at(
    const ServerInstance& server, std::string_view relative, const std::vector<std::string>& dirs) {
  using Found = std::optional<std::pair<ContentFolder, std::string>>;
  auto where = files::place_of(server.dir, relative, files::LastLink::kept);
  if (!where) return std::move(where).error();
  if (where->is_server_folder()) return core::Error(std::string(kInvalidPath));
  for (const auto& dir : dirs) {
    auto folder = ContentFolder::open(server.dir, dir, false);
    struct stat info {};
    if (!folder || ::fstat(folder->fd(), &info) != 0) continue;
    if (info.st_dev == where->dev && info.st_ino == where->ino) {
      return Found(std::pair(std::move(*folder), std::move(where->name)));
    }
  }
  return Found{};
}

std::string new_name_for(const std::string& old_name, const std::string& filename) {
  return is_disabled_name(old_name) ? filename + std::string(kDisabledSuffix) : filename;
}

}  // namespace

core::Task<core::Result<std::optional<UpdatedFile>>> update_one_mod(ServerManager& manager,
                                                                    const modrinth::ModrinthClient& client,
                                                                    ServerInstance server, std::string path) {
  using Answer = std::optional<UpdatedFile>;
  // Only files directly inside a content folder; the folder is opened and the
  // file read by descriptor, no link inside it followed.
  const auto dirs = content_dirs(server.config.loader);
  auto locate = [&server, &path, &dirs] { return content_file_at(server, path, dirs); };
  auto located = co_await core::spawn_blocking(locate);
  if (!located) co_return std::move(located).error();
  if (!*located) co_return core::Error("only files directly inside " + joined(dirs) + " can be updated");
  const ContentFolder& folder = (*located)->first;
  const std::string& name = (*located)->second;
  const auto journal = manager.journal(server);

  auto hash = [&folder, &name]() -> core::Result<std::string> {
    auto opened = folder.open_file(name);
    if (!opened) return std::move(opened).error();
    return digest_of(core::DigestAlgorithm::sha1, opened->get());
  };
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
  if (auto refused = refused_by_name_rule(file.filename)) co_return std::move(*refused);
  if (!is_bare_file_name(file.filename)) co_return core::Error(std::string(kInvalidPath));

  const std::string old_name = platform::utf8_lossy(name);
  const std::string new_name = new_name_for(old_name, file.filename);
  if (new_name != name) {
    auto taken = [&folder, &new_name, &file]() -> std::optional<bool> {
      if (!folder.has_entry(new_name)) return std::nullopt;
      return holds_version_file(folder, new_name, file);
    };
    const std::optional<bool> present = co_await core::spawn_blocking(taken);
    if (present && !*present) co_return name_taken(new_name);
    if (present) {
      // The new version is in place already beside the old copy: the old copy goes.
      auto remove = [&folder, &name] { return folder.remove(name); };
      if (auto removed = co_await core::spawn_blocking(remove); !removed) co_return std::move(removed).error();
      co_return Answer(UpdatedFile{old_name, new_name});
    }
  }

  auto downloaded = co_await download_verified(client, folder, file, *journal);
  if (!downloaded) co_return std::move(downloaded).error();
  auto replace = [&folder, &downloaded, &name, &new_name, &file]() -> core::Result<bool> {
    if (new_name == name) {
      if (auto placed = downloaded->place_over(name); !placed) return std::move(placed).error();
      return true;
    }
    auto placed = downloaded->place_new(new_name);
    if (!placed) return placed;
    // Something took the name meanwhile: the new version there counts as placed.
    if (!*placed && !holds_version_file(folder, new_name, file)) return false;
    (void)folder.remove(name);  // a failed removal leaves both, and the update stands
    return true;
  };
  auto replaced = co_await core::spawn_blocking(replace);
  if (!replaced) co_return std::move(replaced).error();
  if (!*replaced) co_return name_taken(new_name);
  co_return Answer(UpdatedFile{old_name, new_name});
}

std::optional<std::string> failures_sentence(const UpdateAllOutcome& outcome) {
  const auto& failed = outcome.failed;
  if (failed.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 3;
  const std::size_t mods = outcome.updated.size() + failed.size();
  std::string text = std::to_string(failed.size()) + " of " + std::to_string(mods) +
                     " mods could not be updated: ";
  for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i) {
    if (i > 0) text += "; ";
    text += platform::shown_name(failed[i].file) + " (" + failed[i].message + ")";
  }
  if (failed.size() > kNamed) text += "; and " + std::to_string(failed.size() - kNamed) + " more";
  return text;
}

core::Task<core::Result<UpdateAllOutcome>> update_all_mods(ServerManager& manager,
                                                           const modrinth::ModrinthClient& client, ServerId id) {
  auto found = co_await manager.get(id);
  if (!found) co_return core::Error("no such server");
  const ServerInstance server = std::move(*found);
  const std::string folder_name = mods_folder(server.config.loader);

  auto open = [&server, &folder_name] { return ContentFolder::open(server.dir, folder_name, false); };
  auto opened = co_await core::spawn_blocking(open);
  if (!opened) co_return std::move(opened).error();
  const ContentFolder folder = std::move(opened).value();
  const auto journal = manager.journal(server);

  UpdateAllOutcome outcome;
  const auto fail = [&outcome](const std::string& native, const core::Error& why) {
    outcome.failed.push_back(FailedUpdate{platform::utf8_lossy(native), why.message});
  };

  // Digest to name; of byte-identical files the last one listed.
  auto walk = [&folder]() -> core::Result<std::map<std::string, std::string>> {
    auto entries = folder.list();
    if (!entries) return std::move(entries).error();
    std::map<std::string, std::string> by_digest;
    for (const auto& entry : *entries) {
      const auto ext = extension(entry.name);
      if (!entry.is_regular || (ext != "jar" && ext != "zip")) continue;
      if (auto digest = folder.sha1(entry.native)) by_digest.insert_or_assign(std::move(*digest), entry.native);
    }
    return by_digest;
  };
  auto walked = co_await core::spawn_blocking(walk);
  if (!walked) co_return std::move(walked).error();
  const auto& files = *walked;
  if (files.empty()) co_return outcome;

  std::vector<std::string> digests;
  for (const auto& [digest, name] : files) digests.push_back(digest);
  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return std::move(versions).error();

  for (const auto& [digest, name] : files) {
    const auto installed = versions->find(digest);
    if (installed == versions->end()) continue;
    auto newer = co_await newer_file(client, server, installed->second);
    if (!newer) {
      fail(name, newer.error());
      continue;
    }
    if (!*newer) continue;
    const modrinth::VersionFile file = std::move(**newer);
    const std::string old_name = platform::utf8_lossy(name);
    if (old_name == file.filename) continue;  // never replaced in place
    if (auto refused = refused_by_name_rule(file.filename)) {
      fail(name, *refused);
      continue;
    }
    if (!is_bare_file_name(file.filename)) {
      fail(name, core::Error(std::string(kInvalidPath)));
      continue;
    }
    const std::string& old = name;
    auto taken = [&folder, &file]() -> std::optional<bool> {
      if (!folder.has_entry(file.filename)) return std::nullopt;
      return holds_version_file(folder, file.filename, file);
    };
    const std::optional<bool> present = co_await core::spawn_blocking(taken);
    if (present && !*present) {  // never another file's name
      fail(name, name_taken(file.filename));
      continue;
    }
    if (!present) {
      auto downloaded = co_await download_verified(client, folder, file, *journal);
      if (!downloaded) {
        fail(name, downloaded.error());
        continue;
      }
      // Something that took the name meanwhile counts as found there.
      auto place = [&downloaded, &folder, &file]() -> core::Result<bool> {
        auto placed = downloaded->place_new(file.filename);
        if (!placed || *placed) return placed;
        return holds_version_file(folder, file.filename, file);
      };
      auto placed = co_await core::spawn_blocking(place);
      if (!placed || !*placed) {
        fail(name, placed ? name_taken(file.filename) : placed.error());
        continue;
      }
    }
    // The new version is in place (placed now, or found there beside the old
    // copy): the old copy goes; a failed removal leaves both.
    auto remove = [&folder, &old] { return folder.remove(old); };
    (void)co_await core::spawn_blocking(remove);
    outcome.updated.push_back(UpdatedFile{old_name, file.filename});
  }

  if (!outcome.updated.empty()) {
    std::string changed = folder_name + "/";
    co_await manager.on_content_changed(id, std::move(changed));
  }
  co_return outcome;
}

}  // namespace hq::server::mod_resolver
