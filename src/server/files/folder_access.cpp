#include "server/files/folder_access.hpp"

#include "core/codec/uuid.hpp"
#include "core/http/os_error.hpp"
#include "server/manager/path_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

core::Error escapes() { return core::Error(std::string(kPathEscapes)); }

// The entries of an open folder, without "." and "..".
core::Result<std::vector<std::string>> names_in(int dir_fd) {
  const int copy = ::dup(dir_fd);
  if (copy < 0) return core::os_error(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return core::os_error(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return core::os_error(error);
  return names;
}

core::Status remove_folder_contents(int dir_fd) {
  auto names = names_in(dir_fd);
  if (!names) return names.error();
  for (const auto& name : *names) {
    if (auto removed = remove_entry_at(dir_fd, name); !removed) return removed;
  }
  return core::success();
}

}  // namespace

core::Result<platform::UniqueFd> open_beneath(const fs::path& base, const fs::path& target, bool create) {
  const fs::path relative = target.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return escapes();
  platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::os_error(errno);
  return open_below(root.get(), relative, create);
}

core::Result<platform::UniqueFd> open_below(int dir_fd, const fs::path& relative, bool create) {
  platform::UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return core::os_error(errno);
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return escapes();
    int next = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return core::os_error(errno);
      next = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (next < 0) {
      const int error = errno;
      if (entry_kind_at(current.get(), name) == EntryKind::link) return escapes();
      return core::os_error(error);
    }
    current.reset(next);
  }
  return current;
}

bool is_content_folder_name(std::string_view name) noexcept {
  return name == "mods" || name == "plugins" || name == "datapacks" || name == "resourcepacks" ||
         name == "shaderpacks";
}

core::Result<platform::UniqueFd> open_content_folder(const fs::path& base, std::string_view name, bool create) {
  if (!is_content_folder_name(name)) return escapes();
  platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::os_error(errno);
  const std::string folder(name);
  // Without O_NOFOLLOW: the folder's own link is followed.
  constexpr int kFollowing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::openat(root.get(), folder.c_str(), kFollowing);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(root.get(), folder.c_str(), 0755) != 0 && errno != EEXIST) return core::os_error(errno);
    fd = ::openat(root.get(), folder.c_str(), kFollowing);
  }
  if (fd < 0) return core::os_error(errno);
  return platform::UniqueFd(fd);
}

EntryKind entry_kind_at(int parent_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  return EntryKind::other;
}

core::Status remove_entry_at(int parent_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return core::os_error(errno);
  if (S_ISDIR(info.st_mode)) {
    platform::UniqueFd folder(::openat(parent_fd, name.c_str(), kFolderFlags));
    if (!folder) return core::os_error(errno);
    if (auto emptied = remove_folder_contents(folder.get()); !emptied) return emptied;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return core::os_error(errno);
    return core::success();
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return core::os_error(errno);
  return core::success();
}

core::Status rename_entry_at(int parent_fd, const std::string& name, const std::string& new_name) {
  if (::renameat(parent_fd, name.c_str(), parent_fd, new_name.c_str()) != 0) return core::os_error(errno);
  return core::success();
}

}  // namespace hq::server::files
