// The manager's side of the file browser: listing, downloads, uploads,
// removals, enabling by the ".disabled" suffix, and showing the folder or a
// file in the file manager.

#include "platform/opener.hpp"
#include "platform/tree_removal.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/world_mounts.hpp"
#include "server/files/content_turn.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/file_place.hpp"
#include "server/files/folder_access.hpp"
#include "server/files/listing.hpp"
#include "server/files/write_rules.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/missing_folder.hpp"
#include "server/settings/properties_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace hq::server {

namespace fs = std::filesystem;

namespace {

// Error texts handed back to callers when the server or a file cannot be found.
constexpr std::string_view kNoSuchServer = "no such server";
constexpr std::string_view kFileNotFound = "file not found";

// The one place a request names, once the server is known.
core::Task<core::Result<files::FilePlace>> place_in(ServerManager& manager, ServerId id, std::string relative,
                                                    files::LastLink last) {
  // Looks up the server, then resolves `relative` below its folder on the blocking pool. `last`
  // decides whether a final link is followed or taken as the entry itself.
  const auto server = co_await manager.get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& dir = server->dir;
  auto work = [&dir, &relative, last] { return files::place_of(dir, relative, last); };
  co_return co_await core::spawn_blocking(work);
}

// A folder to delete with another file system mounted somewhere inside is
// refused up front, naming the mount, as `path` names the folder.
core::Status refuse_mounts_inside(const files::FilePlace& where, std::string_view path) {
  // O_DIRECTORY with O_NOFOLLOW fails for a regular file or a link, so only a real folder is
  // searched for mounts.
  const platform::UniqueFd folder(
      ::openat(where.folder.get(), where.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return core::success();  // a file or a link: nothing inside it goes
  const auto mount = platform::mount_point_below(folder.get());
  if (!mount) return core::success();
  // A trailing separator is dropped from the name shown: "mods/" normalizes to "mods/", which has
  // no file name, so its parent_path "mods" is used, and a mount is reported as "mods/" followed
  // by the mount's path below it.
  fs::path shown = fs::path(path).lexically_normal();
  if (!shown.has_filename()) shown = shown.parent_path();
  return backup::mounted_inside(shown / *mount, shown.generic_string());
}

// A folder, or a content folder that is a link to one.
bool is_folder(const files::FilePlace& where) {
  // The server folder itself always counts as a folder.
  if (where.is_server_folder()) return true;
  const auto kind = files::entry_kind_at(where.folder.get(), where.name);
  if (kind == files::EntryKind::folder) return true;
  // A link counts as a folder only at the top level, under a content folder name, and when stat
  // through the link shows a directory; any other link is renamed like a file.
  struct stat info {};
  return kind == files::EntryKind::link && where.top && files::is_content_folder_name(where.name) &&
         ::fstatat(where.folder.get(), where.name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// The turn of the content folder a change at `where` makes (content_turn.hpp);
// none for a place outside the content folders.
core::Task<std::shared_ptr<core::Mutex>> content_turn_at(ServerManager& manager, ServerId id,
                                                         const files::FilePlace& where) {
  // A null turn when the server is gone; callers then hold no lock.
  const auto server = co_await manager.get(id);
  if (!server) co_return nullptr;
  const fs::path& dir = server->dir;
  auto find = [&dir, &where] { return files::content_turn_for_place(dir, where.folder.get(), where.name, where.top); };
  co_return co_await core::spawn_blocking(find);
}

// Counts path parts without empty pieces, "." and a root "/": "plugins/./x/" gives 2. An upload
// can create at most this many folders.
std::size_t component_count(std::string_view relative) {
  std::size_t count = 0;
  for (const auto& part : fs::path(relative)) {
    if (!part.empty() && part != "." && part != "/") ++count;
  }
  return count;
}

}  // namespace

core::Task<core::Result<std::vector<FileEntry>>> ServerManager::list_files(ServerId id, std::string path) {
  // The final link is followed, so a linked folder is listed as its target.
  auto placed = co_await place_in(*this, id, std::move(path), files::LastLink::followed);
  if (!placed) co_return placed.error();
  const files::FilePlace& where = *placed;
  // Opened where the place was found, without following links: a link
  // swapped in for the folder since is refused.
  auto work = [&where]() -> core::Result<std::vector<FileEntry>> {
    auto folder = files::open_as_folder(where);
    if (!folder) return folder.error();
    return files::list_folder(std::move(*folder), where.relative);
  };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Result<files::OpenedFile>> ServerManager::read_file(ServerId id, std::string path) {
  // The final link is followed, and the file is opened for download from its folder descriptor.
  auto placed = co_await place_in(*this, id, std::move(path), files::LastLink::followed);
  if (!placed) co_return placed.error();
  const files::FilePlace& where = *placed;
  auto work = [&where] { return files::open_for_download(where.folder.get(), where.name); };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Status> ServerManager::upload_file(ServerId id, std::string dir, std::string name,
                                                    files::UploadContent& content) {
  // The name is checked before any permit is asked for or the disk is touched.
  if (auto checked = files::check_upload_name(name); !checked) co_return checked;
  auto permit = co_await files::permit_upload(*this, id, dir, name);
  if (!permit) co_return permit.error();
  const core::disk::FloorSentences floors = files::upload_floor_sentences(name);
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  {
    // The folders the upload may make, and its file, are entries too.
    const fs::path near = fs::path(dir).has_root_path() ? server->dir : server->dir / dir;
    const std::uint64_t entries = component_count(dir) + 1;
    auto room = [&near, entries, &floors] { return files::check_room_near(near, 0, entries, floors); };
    if (auto kept = co_await core::spawn_blocking(room); !kept) co_return kept;
  }
  const fs::path& server_dir = server->dir;
  auto make = [&server_dir, &dir, &name] { return files::place_upload(server_dir, dir, name); };
  auto placed = co_await core::spawn_blocking(make);
  // When placement failed because the server folder itself has vanished, server_folder_gone gives
  // the answer instead of the plain error.
  if (!placed && is_gone(server_dir)) co_return co_await server_folder_gone(*this, id, server_dir);
  // Other placement failures are mapped through the upload's floor sentences.
  if (!placed) co_return core::disk::failure(placed.error(), floors);
  files::FilePlace& where = *placed;
  // A server.properties at the top level is uploaded by upload_own_properties.
  if (where.is_top_entry(properties::kFileName)) co_return co_await upload_own_properties(id, where, content, floors);
  // A server.properties is renamed into place in its turn, so that no
  // settings rewrite that read the file before renames over it.
  std::shared_ptr<core::Mutex> turn;
  // A server.properties in any other folder takes that file's turn; any other place takes the
  // content turn, which may be null.
  if (where.name == properties::kFileName) turn = properties::turn_at(where.folder.get(), where.name);
  else turn = co_await content_turn_at(*this, id, where);  // so that no update replaces what arrives
  // write_upload receives confirm_write with the permit as a callback instead of a confirmation
  // made here.
  auto confirm = [this, id, &permit] { return files::confirm_write(*this, id, *permit); };
  co_return co_await files::write_upload(std::move(where.folder), std::move(where.name), content, floors,
                                         std::move(turn), std::nullopt, confirm);
}

core::Task<core::Status> ServerManager::delete_file(ServerId id, std::string path) {
  // An empty path names the server folder, so it is refused before any lookup.
  if (path.empty()) co_return core::Error(std::string(files::kRefuseRoot));
  // The final link is kept, so a link is removed itself and not its target.
  auto placed = co_await place_in(*this, id, path, files::LastLink::kept);
  if (!placed) co_return placed.error();
  const files::FilePlace& where = *placed;
  // A path that resolves to the server folder (".", say) is refused as well.
  if (where.is_server_folder()) co_return core::Error(std::string(files::kRefuseRoot));
  auto permit = co_await files::permit_write(*this, id, where.folder.get(), where.name);
  if (!permit) co_return permit.error();
  // The mount check and the removal run together in one blocking job.
  auto work = [&where, &path]() -> core::Status {
    if (auto mounted = refuse_mounts_inside(where, path); !mounted) return mounted;
    return files::remove_entry_at(where.folder.get(), where.name);
  };
  // The top-level server.properties is removed by remove_own_properties.
  if (where.is_top_entry(properties::kFileName)) co_return co_await remove_own_properties(id, work, std::move(path));
  // A server.properties goes in its turn among the program's writers of it.
  std::shared_ptr<core::Mutex> turn;
  std::optional<core::MutexGuard> held;
  if (where.name == properties::kFileName) {
    turn = properties::turn_at(where.folder.get(), where.name);
    // The turn is held across the confirmation and the removal.
    held = co_await turn->lock();
  } else if (turn = co_await content_turn_at(*this, id, where); turn) {
    held = co_await turn->lock();
  }
  // The permit is confirmed only once the turn is held.
  if (auto confirmed = co_await files::confirm_write(*this, id, *permit); !confirmed) co_return confirmed;
  if (auto removed = co_await core::spawn_blocking(work); !removed) co_return removed;
  // The turn is released before on_content_changed, so that call does not run while holding it.
  held.reset();
  co_await on_content_changed(id, std::move(path));
  co_return core::success();
}

core::Task<core::Result<std::string>> ServerManager::set_file_enabled(ServerId id, std::string path, bool enabled) {
  auto placed = co_await place_in(*this, id, path, files::LastLink::kept);
  if (!placed) co_return placed.error();
  const files::FilePlace& where = *placed;
  auto folder = [&where] { return is_folder(where); };
  // Folders, including linked content folders, cannot be enabled or disabled.
  if (co_await core::spawn_blocking(folder)) co_return core::Error(std::string(files::kFolderNotFile));
  std::string new_name = files::enabled_name(where.name, enabled);
  // When the name would not change, it is returned as success with no permit and no rename.
  if (new_name == where.name) co_return new_name;
  if (auto allowed = files::check_new_name(where.name, new_name, enabled); !allowed) co_return allowed.error();
  auto permit = co_await files::permit_write(*this, id, where.folder.get(), where.name, new_name);
  if (!permit) co_return permit.error();
  // Renaming a top-level file to server.properties goes through enable_as_own_properties.
  if (where.top && new_name == properties::kFileName) {
    co_return co_await enable_as_own_properties(id, where, std::move(path));
  }
  auto work = [&where, &new_name] { return files::rename_entry_at(where.folder.get(), where.name, new_name); };
  // Renaming the top-level server.properties away counts as its removal, then the new name is
  // returned.
  if (where.is_top_entry(properties::kFileName)) {
    if (auto removed = co_await remove_own_properties(id, work, std::move(path)); !removed) co_return removed.error();
    co_return new_name;
  }
  std::shared_ptr<core::Mutex> turn;
  std::optional<core::MutexGuard> held;
  // When either name is server.properties, the turn for that file name in the folder is locked.
  if (where.name == properties::kFileName || new_name == properties::kFileName) {
    turn = properties::turn_at(where.folder.get(), properties::kFileName);
    held = co_await turn->lock();
  } else if (turn = co_await content_turn_at(*this, id, where); turn) {
    held = co_await turn->lock();
  }
  // Confirmed under the held turn, as in delete_file; the turn is released after the rename and
  // before the change notice.
  if (auto confirmed = co_await files::confirm_write(*this, id, *permit); !confirmed) co_return confirmed.error();
  if (auto renamed = co_await core::spawn_blocking(work); !renamed) co_return renamed.error();
  held.reset();
  co_await on_content_changed(id, std::move(path));
  co_return new_name;
}

core::Task<core::Status> ServerManager::open_folder(ServerId id) {
  // The server folder is made sure of before it is shown.
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  // One file manager at a time per server, however often it is asked for.
  const std::string key = id.to_string();
  // The server id is the key that the opener uses.
  co_return co_await platform::open_folder_in_file_manager(*dir, key);
}

core::Task<core::Status> ServerManager::reveal_file(ServerId id, std::string path) {
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  const fs::path& folder = *dir;
  auto locate = [&folder, &path]() -> core::Result<fs::path> {
    auto where = files::place_of(folder, path, files::LastLink::followed);  // links resolved, then contained
    if (!where) return where.error();
    struct stat info {};
    // stat follows links, so a dangling link is reported as file not found; the server folder
    // skips the check.
    if (!where->is_server_folder() && ::fstatat(where->folder.get(), where->name.c_str(), &info, 0) != 0) {
      return core::Error(std::string(kFileNotFound));
    }
    return where->path;
  };
  auto target = co_await core::spawn_blocking(locate);
  if (!target) co_return target.error();
  // The same per-server key as open_folder.
  const std::string key = id.to_string();
  co_return co_await platform::reveal_in_file_manager(*target, key);
}

}  // namespace hq::server
