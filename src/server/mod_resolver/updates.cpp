#include "server/mod_resolver/updates.hpp"

#include "core/http/digest.hpp"
#include "platform/name_rule.hpp"
#include "platform/utf8.hpp"
#include "server/manager/manager.hpp"
#include "server/files/file_place.hpp"
#include "server/manager/missing_folder.hpp"
#include "server/mod_resolver/content_changes.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

constexpr std::string_view kInvalidPath = "invalid path";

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

core::Error changed_meanwhile(const std::string& native) {
  return core::Error(platform::shown_name(native) + " changed while it was being updated; nothing was replaced");
}

// The update of one file: the version's file to put in place of `old` under
// `new_name` (equal to `old` when it replaces the file in place), for the
// file whose bytes had the digest `old_sha1` when it was read.
struct Replacement {
  std::string old;  // the name's bytes
  std::string old_sha1;
  std::string new_name;
  modrinth::VersionFile file;
};

// What the holder of the folder's turn does to replace the file: nothing
// unless the file read is still there with the same bytes. The one exception
// is the new version found in place while the file read is gone: another
// update made it. Under another name the replacement is recorded in the
// journal before the new file takes its name, and forgotten once the old
// file is gone; an old file that cannot be removed keeps the record, and the
// next start removes it. A file of the new name with other bytes is never
// replaced.
core::Status replace_in_turn(const ContentFolder& folder, backup::WorkJournal& journal,
                             const Replacement& replacement, std::optional<PendingFile>& pending,
                             const std::string& new_sha1) {
  const auto& [old, old_sha1, new_name, file] = replacement;
  const std::optional<std::string> now = folder.sha1(old);
  if (new_name != old && folder.has_entry(new_name)) {
    if (!holds_version_file(folder, new_name, file)) return name_taken(new_name);
    if (!now) return core::success();
    if (*now != old_sha1) return changed_meanwhile(old);
    (void)folder.remove(old);  // a failed removal leaves both, and the update stands
    return core::success();
  }
  if (now != old_sha1) return changed_meanwhile(old);
  if (!pending) return changed_meanwhile(new_name);  // the version found in place is gone again
  if (new_name == old) return pending->place_over(old);
  const auto recorded_as = journal_name_of(folder);
  if (!recorded_as) {
    return core::Error("the link " + folder.name() + " was changed during the update, so nothing was replaced");
  }
  // The journal is text: names that are not UTF-8 are replaced unrecorded,
  // so that its other entries stay readable.
  std::optional<backup::WorkJournal::Work> work;
  if (platform::is_valid_utf8(recorded_as->string()) && platform::is_valid_utf8(old)) {
    work.emplace(journal.begin());
    if (auto noted = work->record_replacement({*recorded_as, old, new_name, old_sha1, new_sha1}); !noted) {
      return noted;
    }
  }
  auto placed = pending->place_new(new_name);
  if (!placed) return std::move(placed).error();
  if (!*placed) return name_taken(new_name);  // a writer from outside took it this instant
  (void)::fsync(folder.fd());
  if (!folder.remove(old)) {
    if (work) work->keep();
    return core::success();
  }
  (void)::fsync(folder.fd());
  return core::success();
}

// Replaces one file of a content folder with the version's file. The names
// Modrinth gives are checked first; a file of the new name that is not the
// new version refuses the update, and one that is needs no download. The
// download is written and synced outside the folder's turn; the check and
// the change are made in it (replace_in_turn).
core::Task<core::Status> replace_content_file(const modrinth::ModrinthClient& client,
                                              const ServerInstance& server, const ContentFolder& folder,
                                              backup::WorkJournal& journal, const Replacement& replacement) {
  const auto& file = replacement.file;
  if (auto refused = refused_by_name_rule(file.filename)) co_return std::move(*refused);
  if (!is_bare_file_name(file.filename)) co_return core::Error(std::string(kInvalidPath));
  const std::string& new_name = replacement.new_name;
  bool in_place = false;
  if (new_name != replacement.old) {
    auto taken = [&folder, &new_name, &file]() -> std::optional<bool> {
      if (!folder.has_entry(new_name)) return std::nullopt;
      return holds_version_file(folder, new_name, file);
    };
    const std::optional<bool> present = co_await core::spawn_blocking(taken);
    if (present && !*present) co_return name_taken(new_name);
    in_place = present.has_value();
  }
  std::optional<PendingFile> pending;
  std::string new_sha1;
  if (!in_place) {
    auto downloaded = co_await download_verified(client, folder, file, journal);
    if (!downloaded) co_return co_await failure_in(server, folder, downloaded.error());
    pending.emplace(std::move(downloaded).value());
    auto settle = [&pending]() -> core::Result<std::string> {
      if (auto synced = pending->sync(); !synced) return std::move(synced).error();
      auto written = pending->reopen();
      if (!written) return std::move(written).error();
      return digest_of(core::DigestAlgorithm::sha1, written->get());
    };
    auto settled = co_await core::spawn_blocking(settle);
    if (!settled) co_return co_await failure_in(server, folder, settled.error());
    new_sha1 = std::move(settled).value();
  }
  auto change = [&folder, &journal, &replacement, &pending, &new_sha1] {
    return replace_in_turn(folder, journal, replacement, pending, new_sha1);
  };
  co_return co_await change_in_turn(server, folder, change);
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
    auto file = folder.open_file(name);
    if (!file) return std::move(file).error();
    return digest_of(core::DigestAlgorithm::sha1, file->get());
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
  const std::string old_name = platform::utf8_lossy(name);
  // In place under its own name, and disabled if it was.
  const Replacement replacement{name, *digest, new_name_for(old_name, (*newer)->filename), std::move(**newer)};
  if (auto replaced = co_await replace_content_file(client, server, folder, *journal, replacement);
      !replaced) {
    co_return std::move(replaced).error();
  }
  co_return Answer(UpdatedFile{old_name, replacement.new_name});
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
    text += platform::shown_name(failed[i].native) + " (" + failed[i].message + ")";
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

  auto opened = co_await open_server_content(server, folder_name, false);
  if (!opened) co_return std::move(opened).error();
  const ContentFolder folder = std::move(opened).value();
  const auto journal = manager.journal(server);

  UpdateAllOutcome outcome;
  const auto fail = [&outcome](const std::string& native, const core::Error& why) {
    outcome.failed.push_back(FailedUpdate{platform::utf8_lossy(native), why.message, native});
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
    const std::string old_name = platform::utf8_lossy(name);
    if (old_name == (*newer)->filename) continue;  // never replaced in place
    const Replacement replacement{name, digest, (*newer)->filename, std::move(**newer)};
    auto replaced = co_await replace_content_file(client, server, folder, *journal, replacement);
    if (!replaced) {
      // With the server folder gone, so is every other file of it.
      if (is_gone(server.dir)) co_return missing_server_folder(server.dir);
      fail(name, replaced.error());
      continue;
    }
    outcome.updated.push_back(UpdatedFile{old_name, replacement.new_name});
  }

  if (!outcome.updated.empty()) {
    std::string changed = folder_name + "/";
    co_await manager.on_content_changed(id, std::move(changed));
  }
  co_return outcome;
}

}  // namespace hq::server::mod_resolver
