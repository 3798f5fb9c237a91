/*
 * Flushes files and folders to disk through open descriptors, never by path past the first open.
 * sync_tree walks the tree with a stack of Level records on the heap, each holding an open folder
 * and its entry names read whole. Each regular file is flushed when it is met, and each folder
 * once all its entries are done, so a folder always goes after everything beneath it. A failure is
 * recorded and the walk goes on. sync_folder flushes one folder's entries; sync_file_system_of
 * runs syncfs first and then flushes the folder itself.
 */
#include "platform/tree_sync.hpp"

#include "core/http/os_error.hpp"
#include "platform/tree_removal.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 0 once `fd` is on disk, else the error number.
int flushed(int fd) {
  // errno is read only when fsync failed, so it still holds that call's error.
  if (::fsync(fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

UniqueFd open_folder(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// One folder on the way down: held open while what it holds is flushed, so
// that the walk never goes by path; kept on the heap, as deep as a tree goes.
struct Level {
  UniqueFd folder;
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

core::Status sync_folder(const fs::path& path) {
  const UniqueFd folder = open_folder(path);
  if (!folder) return core::os_error(errno);
  if (const int error = flushed(folder.get()); error != 0) return core::os_error(error);
  return core::success();
}

core::Status sync_tree(const fs::path& path) {
  UniqueFd top = open_folder(path);
  if (!top) return core::os_error(errno);
  // The mount of the top folder; a folder beneath on any other mount is left out of the walk.
  const auto mount = mount_of(top.get(), {});
  if (!mount) return core::os_error(errno);
  core::Status first = core::success();
  const auto failed = [&first](const core::Status& status) {
    // `first` is replaced only while it still holds success, so the first failure is kept and
    // later ones are dropped.
    if (first && !status) first = status;
  };
  const auto failed_with = [&failed](int error) {
    if (error != 0) failed(core::Status(core::os_error(error)));
  };
  std::vector<Level> levels;
  const auto enter = [&](UniqueFd folder) {
    Level level{std::move(folder), {}, 0};
    if (auto names = folder_names(level.folder.get())) {
      level.names = std::move(*names);
    } else {
      failed(core::Status(names.error()));
    }
    levels.push_back(std::move(level));
  };
  enter(std::move(top));
  while (!levels.empty()) {
    Level& level = levels.back();
    // Every entry is handled and every subfolder already popped, so the folder's own entries are
    // flushed now. For a/b, b is flushed before a.
    if (level.next == level.names.size()) {
      failed_with(flushed(level.folder.get()));
      levels.pop_back();
      continue;
    }
    const std::string name = level.names[level.next++];
    const int at = level.folder.get();
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      failed_with(errno);
    } else if (S_ISREG(info.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link was put in the file's place after fstatat, rather
      // than flush what the link points to.
      const UniqueFd file(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      failed_with(file ? flushed(file.get()) : errno);
    } else if (S_ISDIR(info.st_mode)) {
      const auto inner_mount = mount_of(at, name);
      // A folder on another mount, or one whose mount cannot be read, is passed over without a
      // failure.
      if (!inner_mount || !inner_mount->same_as(*mount)) continue;
      UniqueFd inner(::openat(at, name.c_str(), kFolderFlags));
      if (!inner) {
        failed_with(errno);
      } else {
        enter(std::move(inner));  // `level` is not used past here
      }
    }
  }
  return first;
}

core::Status sync_file_system_of(const fs::path& path) {
  const UniqueFd folder = open_folder(path);
  if (!folder) return core::os_error(errno);
  if (::syncfs(folder.get()) != 0) return core::os_error(errno);
  if (const int error = flushed(folder.get()); error != 0) return core::os_error(error);
  return core::success();
}

}  // namespace hq::platform
