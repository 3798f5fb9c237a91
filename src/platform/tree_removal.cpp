#include "platform/tree_removal.hpp"

#include "core/http/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  MountOf mount;
  bool folder = false;
};

std::optional<Entry> look_at(int dir_fd, const std::string& name) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  struct statx info {};
  if (::statx(dir_fd, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &info) != 0) return std::nullopt;
  Entry entry;
  entry.mount.by_mount_id = (info.stx_mask & STATX_MNT_ID) != 0;
  entry.mount.mount_id = info.stx_mnt_id;
  entry.mount.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  entry.folder = S_ISDIR(info.stx_mode);
  return entry;
}

// The entries of an open folder, without "." and "..", read whole before
// any of them goes; errno on failure.
int names_in(int dir_fd, std::vector<std::string>& names) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  return error;
}

// One folder on the way down a walk: held open while what it holds is
// walked, so that the walk never goes by path. The levels are kept on the
// heap: a chain of folders many thousands deep takes no more stack than one.
struct Level {
  UniqueFd folder;
  std::string name;                // its name in the level above
  std::vector<std::string> names;  // what it holds, read whole
  std::size_t next = 0;
};

// Removes `name` of `parent_fd` and what it holds on the mount `top`; the
// first failure's errno, or 0.
int remove_on(int parent_fd, const std::string& name, const MountOf& top) {
  int first = 0;
  const auto failed = [&first](int error) {
    if (first == 0) first = error;
  };
  std::vector<Level> levels;
  // Removes an entry that is no folder; a folder is opened and becomes the
  // level below.
  const auto enter = [&](int at, const std::string& entry) {
    const auto found = look_at(at, entry);
    if (!found) return failed(errno);
    // What is mounted here stays as it is, and so does the folder it is on.
    if (!found->mount.same_as(top)) return failed(EBUSY);
    if (!found->folder) {
      if (::unlinkat(at, entry.c_str(), 0) != 0) failed(errno);
      return;
    }
    UniqueFd folder(::openat(at, entry.c_str(), kFolderFlags));
    if (!folder) return failed(errno);
    // Checked again on what was opened: that is what is emptied.
    const auto opened = look_at(folder.get(), {});
    if (!opened) return failed(errno);
    if (!opened->mount.same_as(top)) return failed(EBUSY);
    Level level{std::move(folder), entry, {}, 0};
    if (const int unread = names_in(level.folder.get(), level.names); unread != 0) failed(unread);
    levels.push_back(std::move(level));
  };
  enter(parent_fd, name);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string inner = level.names[level.next++];
      enter(level.folder.get(), inner);
      continue;
    }
    const std::string emptied = std::move(level.name);
    levels.pop_back();
    const int at = levels.empty() ? parent_fd : levels.back().folder.get();
    if (::unlinkat(at, emptied.c_str(), AT_REMOVEDIR) != 0) failed(errno);
  }
  return first;
}

std::optional<fs::path> first_below(int folder_fd, const MountOf& top) {
  std::vector<Level> levels;
  levels.push_back(Level{});
  (void)names_in(folder_fd, levels.back().names);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string name = level.names[level.next++];
    const int at = levels.size() == 1 ? folder_fd : level.folder.get();
    const auto entry = look_at(at, name);
    if (!entry) continue;
    if (!entry->mount.same_as(top)) {
      fs::path found;
      for (std::size_t below = 1; below < levels.size(); ++below) found /= levels[below].name;
      return found / name;
    }
    if (!entry->folder) continue;
    UniqueFd inner(::openat(at, name.c_str(), kFolderFlags));
    if (!inner) continue;
    Level deeper{std::move(inner), name, {}, 0};
    (void)names_in(deeper.folder.get(), deeper.names);
    levels.push_back(std::move(deeper));
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<std::string>> folder_names(int dir_fd) {
  std::vector<std::string> names;
  if (const int failed = names_in(dir_fd, names); failed != 0) return core::os_error(failed);
  return names;
}

std::optional<MountOf> mount_of(int dir_fd, const std::string& name) {
  const auto entry = look_at(dir_fd, name);
  if (!entry) return std::nullopt;
  return entry->mount;
}

core::Status remove_tree_at(int parent_fd, const std::string& name) {
  const auto top = look_at(parent_fd, {});
  if (!top) return core::os_error(errno);
  if (const int failed = remove_on(parent_fd, name, top->mount); failed != 0) return core::os_error(failed);
  return core::success();
}

core::Status remove_within_its_mount(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? core::success() : core::Status(core::os_error(errno));
  const std::string name = path.filename().string();
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return core::success();
  }
  return remove_tree_at(folder.get(), name);
}

std::optional<fs::path> mount_point_below(int folder_fd) {
  const auto top = look_at(folder_fd, {});
  if (!top) return std::nullopt;
  return first_below(folder_fd, top->mount);
}

}  // namespace hq::platform
