// The manager's side of the file browser: listing, downloads, uploads,
// removals, enabling by the ".disabled" suffix, and showing the folder or a
// file in the file manager.

#include "platform/opener.hpp"
#include "platform/tree_removal.hpp"
#include "server/backup/world_mounts.hpp"
#include "server/files/content_turn.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/folder_access.hpp"
#include "server/files/listing.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/missing_folder.hpp"
#include "server/manager/path_guard.hpp"
#include "server/manager/properties_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace hq::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchServer = "no such server";
constexpr std::string_view kFileNotFound = "file not found";

core::Error escapes() { return core::Error(std::string(kPathEscapes)); }

// The server folder without links (as recorded when it cannot be resolved).
fs::path real_base(const fs::path& dir) {
  auto base = resolve_within(dir, "");
  return base ? *base : dir;
}

// A client's path split into the folder that holds it, opened without
// following links, and its last component, which is left as it lies. A path
// inside a content folder that is itself a link goes through that folder's
// own access (its link followed, none below it); any other folder is found by
// the path guard, which allows links that stay inside the server folder.
// `name` is empty for the server folder itself.
struct Placed {
  platform::UniqueFd parent;
  std::string name;
  bool top = false;  // `parent` is the server folder
};

// True when `name` is a content folder of the server folder `base` and is
// itself a link.
bool is_linked_content_folder(const fs::path& base, const std::string& name) {
  if (!files::is_content_folder_name(name)) return false;
  const platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root && files::entry_kind_at(root.get(), name) == files::EntryKind::link;
}

core::Result<Placed> place(const fs::path& dir, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return escapes();
  const fs::path given(relative);
  if (given.has_root_path()) return escapes();
  const fs::path base = real_base(dir);
  const fs::path lexical = (base / given).lexically_normal();
  fs::path cleaned = lexical.has_filename() ? lexical : lexical.parent_path();
  const auto rest = cleaned.lexically_relative(base);
  if (rest.empty() || *rest.begin() == "..") return escapes();
  std::vector<std::string> parts;
  for (const auto& part : rest) parts.push_back(part.string());
  if (rest == ".") parts.clear();
  if (parts.size() >= 2 && is_linked_content_folder(base, parts.front())) {
    auto folder = files::open_content_folder(base, parts.front(), false);
    if (!folder) return folder.error();
    fs::path between;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) between /= parts[i];
    auto parent = files::open_below(folder->get(), between, false);
    if (!parent) return parent.error();
    return Placed{std::move(*parent), parts.back(), false};
  }
  auto parent_path = parts.empty() ? core::Result<fs::path>(base) : resolve_within(base, rest.parent_path().string());
  if (!parent_path) return parent_path.error();
  auto parent = files::open_beneath(base, *parent_path, false);
  if (!parent) return parent.error();
  return Placed{std::move(*parent), parts.empty() ? std::string() : parts.back(), *parent_path == base};
}

// A folder to delete with another file system mounted somewhere inside is
// refused up front, naming the mount, as `path` names the folder.
core::Status refuse_mounts_inside(const Placed& where, std::string_view path) {
  const platform::UniqueFd folder(
      ::openat(where.parent.get(), where.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return core::success();  // a file or a link: nothing inside it goes
  const auto mount = platform::mount_point_below(folder.get());
  if (!mount) return core::success();
  fs::path shown = fs::path(path).lexically_normal();
  if (!shown.has_filename()) shown = shown.parent_path();
  return backup::mounted_inside(shown / *mount, shown.generic_string());
}

core::Task<core::Result<Placed>> place_in(ServerManager& manager, ServerId id, std::string relative) {
  const auto server = co_await manager.get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& dir = server->dir;
  auto work = [&dir, &relative] { return place(dir, relative); };
  co_return co_await core::spawn_blocking(work);
}

// A folder, or a content folder that is a link to one.
bool is_folder(const Placed& where) {
  if (where.name.empty()) return true;
  const auto kind = files::entry_kind_at(where.parent.get(), where.name);
  if (kind == files::EntryKind::folder) return true;
  struct stat info {};
  return kind == files::EntryKind::link && where.top && files::is_content_folder_name(where.name) &&
         ::fstatat(where.parent.get(), where.name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// The turn of the content folder a write at `where` changes (content_turn.hpp);
// none for a place outside the content folders.
core::Task<std::shared_ptr<core::Mutex>> content_turn_at(ServerManager& manager, ServerId id, const Placed& where) {
  const auto server = co_await manager.get(id);
  if (!server) co_return nullptr;
  const fs::path& dir = server->dir;
  auto find = [&dir, &where] { return files::content_turn_for_place(real_base(dir), where.parent.get(), where.name, where.top); };
  co_return co_await core::spawn_blocking(find);
}

// The same for the upload of `name` into `folder`, a folder at or below `base`.
std::shared_ptr<core::Mutex> content_turn_of_upload(const fs::path& base, const fs::path& folder,
                                                    const std::string& name) {
  const platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return nullptr;
  return files::content_turn_for_place(base, opened.get(), name, folder == base);
}

std::size_t component_count(std::string_view relative) {
  std::size_t count = 0;
  for (const auto& part : fs::path(relative)) {
    if (!part.empty() && part != "." && part != "/") ++count;
  }
  return count;
}

}  // namespace

core::Task<core::Result<std::vector<FileEntry>>> ServerManager::list_files(ServerId id, std::string path) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& dir = server->dir;
  // The folder the path guard found is opened beneath the server folder
  // without following links: one swapped in after the check is refused.
  auto work = [&dir, &path]() -> core::Result<std::vector<FileEntry>> {
    auto target = resolve_within(dir, path);
    if (!target) return target.error();
    return files::list_folder(real_base(dir), *target);
  };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Result<files::OpenedFile>> ServerManager::read_file(ServerId id, std::string path) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& dir = server->dir;
  auto work = [&dir, &path]() -> core::Result<files::OpenedFile> {
    auto target = resolve_within(dir, path);
    if (!target) return target.error();
    return files::open_for_download(real_base(dir), *target);
  };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Result<fs::path>> ServerManager::ensure_subdir(ServerId id, std::string dir) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& folder = server->dir;
  auto work = [&folder, &dir]() -> core::Result<fs::path> {
    // Checked before anything is made; the folders are then made one at a
    // time beneath the server folder, never through a link, and never the
    // server folder itself.
    auto target = resolve_within(folder, dir);
    if (!target) return target;
    auto opened = files::open_beneath(real_base(folder), *target, true);
    if (!opened) return opened.error();
    return target;
  };
  auto made = co_await core::spawn_blocking(work);
  if (!made && is_gone(folder)) co_return co_await server_folder_gone(*this, id, folder);
  co_return made;
}

core::Task<core::Status> ServerManager::upload_file(ServerId id, std::string dir, std::string name,
                                                    files::UploadContent& content) {
  if (auto checked = files::check_upload_name(name); !checked) co_return checked;
  if (auto checked = files::check_upload_dir(dir); !checked) co_return checked;
  const core::disk::FloorSentences floors = files::upload_floor_sentences(name);
  {
    // The folders the upload may make, and its file, are entries too.
    const auto server = co_await get(id);
    if (!server) co_return core::Error(std::string(kNoSuchServer));
    const fs::path near = fs::path(dir).has_root_path() ? server->dir : server->dir / dir;
    const std::uint64_t entries = component_count(dir) + 1;
    auto room = [&near, entries, &floors] { return files::check_room_near(near, 0, entries, floors); };
    if (auto kept = co_await core::spawn_blocking(room); !kept) co_return kept;
  }
  auto folder = co_await ensure_subdir(id, std::move(dir));
  if (!folder) co_return core::disk::failure(folder.error(), floors);
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const fs::path& server_dir = server->dir;
  auto base_of = [&server_dir] { return real_base(server_dir); };
  fs::path base = co_await core::spawn_blocking(base_of);
  // A server.properties is renamed into place in its turn, so that no
  // settings rewrite that read the file before renames over it.
  std::shared_ptr<core::Mutex> turn;
  if (name == properties::kFileName) turn = properties::turn_of(*folder / name);
  else turn = content_turn_of_upload(base, *folder, name);  // so that no update replaces what arrives
  co_return co_await files::write_upload(std::move(base), std::move(*folder), std::move(name), content, floors,
                                         std::move(turn));
}

core::Task<core::Status> ServerManager::delete_file(ServerId id, std::string path) {
  if (path.empty()) co_return core::Error(std::string(files::kRefuseRoot));
  auto placed = co_await place_in(*this, id, path);
  if (!placed) co_return placed.error();
  if (placed->name.empty()) co_return core::Error(std::string(files::kRefuseRoot));
  const Placed& where = *placed;
  // A server.properties goes in its turn among the program's writers of it.
  std::shared_ptr<core::Mutex> turn;
  std::optional<core::MutexGuard> held;
  if (where.name == properties::kFileName) {
    turn = properties::turn_at(where.parent.get(), where.name);
    held = co_await turn->lock();
  } else if (turn = co_await content_turn_at(*this, id, where); turn) {
    held = co_await turn->lock();
  }
  auto work = [&where, &path]() -> core::Status {
    if (auto mounted = refuse_mounts_inside(where, path); !mounted) return mounted;
    return files::remove_entry_at(where.parent.get(), where.name);
  };
  if (auto removed = co_await core::spawn_blocking(work); !removed) co_return removed;
  held.reset();
  co_await on_content_changed(id, std::move(path));
  co_return core::success();
}

core::Task<core::Result<std::string>> ServerManager::set_file_enabled(ServerId id, std::string path, bool enabled) {
  auto placed = co_await place_in(*this, id, path);
  if (!placed) co_return placed.error();
  const Placed& where = *placed;
  auto folder = [&where] { return is_folder(where); };
  if (co_await core::spawn_blocking(folder)) co_return core::Error(std::string(files::kFolderNotFile));
  std::string new_name = files::enabled_name(where.name, enabled);
  if (new_name == where.name) co_return new_name;
  if (auto allowed = files::check_new_name(where.name, new_name, enabled); !allowed) co_return allowed.error();
  std::shared_ptr<core::Mutex> turn;
  std::optional<core::MutexGuard> held;
  if (where.name == properties::kFileName || new_name == properties::kFileName) {
    turn = properties::turn_at(where.parent.get(), properties::kFileName);
    held = co_await turn->lock();
  } else if (turn = co_await content_turn_at(*this, id, where); turn) {
    held = co_await turn->lock();
  }
  auto work = [&where, &new_name] { return files::rename_entry_at(where.parent.get(), where.name, new_name); };
  if (auto renamed = co_await core::spawn_blocking(work); !renamed) co_return renamed.error();
  held.reset();
  co_await on_content_changed(id, std::move(path));
  co_return new_name;
}

core::Task<core::Status> ServerManager::open_folder(ServerId id) {
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  // One file manager at a time per server, however often it is asked for.
  const std::string key = id.to_string();
  co_return co_await platform::open_folder_in_file_manager(*dir, key);
}

core::Task<core::Status> ServerManager::reveal_file(ServerId id, std::string path) {
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  const fs::path& folder = *dir;
  auto locate = [&folder, &path]() -> core::Result<fs::path> {
    auto target = resolve_within(folder, path);  // links resolved, then contained
    if (!target) return target;
    struct stat info {};
    if (::stat(target->c_str(), &info) != 0) return core::Error(std::string(kFileNotFound));
    return target;
  };
  auto target = co_await core::spawn_blocking(locate);
  if (!target) co_return target.error();
  const std::string key = id.to_string();
  co_return co_await platform::reveal_in_file_manager(*target, key);
}

}  // namespace hq::server
