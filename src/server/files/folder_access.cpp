/*
 * Reaches folders by descriptors only. open_beneath turns an absolute target into components
 * relative to base and hands them to open_below, which opens each component from the folder before
 * it with O_NOFOLLOW and can make missing folders on the way. When an open fails, entry_kind_at
 * tells a link, which is refused as an escape, from an ordinary system error. open_content_folder
 * is the one opener that follows a link, and only for the fixed content folder names. Removal and
 * renaming act on a name within a parent descriptor the caller already holds, so that descriptor
 * fixes where they happen.
 */
#include "server/files/folder_access.hpp"

#include "core/codec/uuid.hpp"
#include "core/http/os_error.hpp"
#include "server/backup/file_io.hpp"
#include "server/manager/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

core::Error escapes() { return core::Error(std::string(kPathEscapes)); }

}  // namespace

core::Result<platform::UniqueFd> open_beneath(const fs::path& base, const fs::path& target, bool create) {
  const fs::path relative = target.lexically_relative(base);
  // A target outside base gives a relative path starting with "..", e.g. base /srv/a and target
  // /srv/b give "../b" and are refused; a target equal to base gives ".", which open_below skips,
  // so base itself is opened.
  if (relative.empty() || *relative.begin() == "..") return escapes();
  platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::os_error(errno);
  return open_below(root.get(), relative, create);
}

core::Result<platform::UniqueFd> open_below(int dir_fd, const fs::path& relative, bool create) {
  // Duplicating leaves dir_fd with the caller, and each step below replaces only the copy; an
  // empty or all-"." path returns a fresh copy of dir_fd itself.
  platform::UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return core::os_error(errno);
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return escapes();
    int next = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated when another writer made the folder between the failed open and
      // mkdirat; the second openat still refuses a link put there.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return core::os_error(errno);
      next = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (next < 0) {
      // errno is saved first because the fstatat in entry_kind_at may overwrite it.
      const int error = errno;
      const EntryKind kind = entry_kind_at(current.get(), name);
      if (kind == EntryKind::link) return escapes();
      // What the open met was no folder (a link gives ELOOP, or ENOTDIR as
      // O_DIRECTORY is asked), yet a folder lies there now: it was swapped
      // meanwhile, and what the open met was a link on the way all the same.
      if ((error == ENOTDIR || error == ELOOP) && kind == EntryKind::folder) return escapes();
      return core::os_error(error);
    }
    current.reset(next);
  }
  return current;
}

bool is_content_folder_name(std::string_view name) noexcept {
  return std::find(kContentFolderNames.begin(), kContentFolderNames.end(), name) != kContentFolderNames.end();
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
  // Any fstatat failure, not only ENOENT, counts as missing.
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  return EntryKind::other;
}

core::Status remove_entry_at(int parent_fd, const std::string& name) { return backup::remove_tree_at(parent_fd, name); }

core::Status rename_entry_at(int parent_fd, const std::string& name, const std::string& new_name) {
  if (::renameat(parent_fd, name.c_str(), parent_fd, new_name.c_str()) != 0) return core::os_error(errno);
  return core::success();
}

}  // namespace hq::server::files
