/*
 * Creates files, links and folders below one root folder, opening every folder below the root
 * relative to its parent with O_NOFOLLOW. open makes the root's descriptor. Each creating call
 * walks to the parent with open_folder, clears the name with remove_existing, and creates the last
 * component relative to that parent. Each created item is appended to made_ so that remove_made
 * can undo them in reverse order. UniqueFd owns each descriptor, so an early return closes the
 * folders already opened.
 */
#include "server/provisioning/target_folder.hpp"

#include "core/http/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hq::server::download {

using core::Error;
using core::Result;
using core::Status;

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self check keeps a self-move from closing the descriptor it would then keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

Error through_link(std::string_view entry_name, const Components& place, std::size_t depth) {
  // The prefix ends at index depth, the component whose open failed; for place a/b/c and depth 1
  // it names a/b.
  Components prefix(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(depth + 1));
  return Error{"cannot extract " + std::string(entry_name) + ": " + join_components(prefix) +
               " is a symbolic link"};
}

bool is_symlink_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

Result<TargetFolder> TargetFolder::open(const std::filesystem::path& root, bool create) {
  bool made = false;
  if (create) {
    std::error_code code;
    // A link at the root counts as existing, so only a missing path is created and marked as made.
    // Ancestors created along the way are not recorded.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, code))) {
      std::filesystem::create_directories(root, code);
      if (code) return core::os_error(code);
      made = true;
    }
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::os_error(errno);
  return TargetFolder(UniqueFd(fd), root, made);
}

Result<UniqueFd> TargetFolder::open_folder(const Components& place, std::size_t depth, bool create,
                                           std::string_view entry_name) {
  // The walk starts from a duplicate, so replacing current never closes root_; with depth 0 the
  // duplicate itself is returned.
  UniqueFd current(::dup(root_.get()));
  if (!current) return core::os_error(errno);
  for (std::size_t i = 0; i < depth; ++i) {
    const std::string& name = place[i];
    int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // Only a folder made by this call is recorded. EEXIST means the folder appeared after the
      // failed open, and the open below is retried either way.
      if (::mkdirat(current.get(), name.c_str(), 0755) == 0) {
        made_.push_back({Components(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(i + 1)), true});
      } else if (errno != EEXIST) {
        return core::os_error(errno);
      }
      next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int failure = errno;
      // O_NOFOLLOW makes a link fail with ELOOP or ENOTDIR. The entry is checked again so that
      // only a real link gets the link message, while other failures keep their own error.
      if ((failure == ELOOP || failure == ENOTDIR) && is_symlink_at(current.get(), name)) {
        return through_link(entry_name, place, i);
      }
      return core::os_error(failure);
    }
    current = UniqueFd(next);
  }
  return current;
}

Status TargetFolder::make_folders(const Components& place, std::string_view entry_name) {
  auto folder = open_folder(place, place.size(), true, entry_name);
  if (!folder) return std::move(folder).error();
  return core::success();
}

Status TargetFolder::remove_existing(int folder, const std::string& name) const {
  struct stat info {};
  // ENOENT means nothing is in the way, and a folder is refused with EISDIR rather than removed.
  // unlinkat removes a link itself, not its target, and tolerates the entry vanishing after the
  // stat.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? core::success() : Status(core::os_error(errno));
  }
  if (S_ISDIR(info.st_mode)) return core::os_error(EISDIR);
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return core::os_error(errno);
  return core::success();
}

Result<UniqueFd> TargetFolder::create_file(const Components& place, std::string_view entry_name) {
  // place needs at least one component: the last one names the file, and the rest name its
  // folders.
  auto folder = open_folder(place, place.size() - 1, true, entry_name);
  if (!folder) return std::move(folder).error();
  const std::string& name = place.back();
  if (auto removed = remove_existing(folder->get(), name); !removed) return std::move(removed).error();
  // O_EXCL with O_NOFOLLOW makes the open fail, rather than open, if anything reappears at the
  // name after the removal.
  const int fd = ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::os_error(errno);
  made_.push_back({place, false});
  return UniqueFd(fd);
}

Status TargetFolder::make_symlink(const Components& place, std::string_view target, std::string_view entry_name) {
  auto folder = open_folder(place, place.size() - 1, true, entry_name);
  if (!folder) return std::move(folder).error();
  const std::string& name = place.back();
  if (auto removed = remove_existing(folder->get(), name); !removed) return removed;
  if (::symlinkat(std::string(target).c_str(), folder->get(), name.c_str()) != 0) return core::os_error(errno);
  made_.push_back({place, false});
  return core::success();
}

Status TargetFolder::make_hardlink(const Components& place, const Components& source,
                                   std::string_view entry_name) {
  // The source's folder is only opened, never created. Because linkat is called without
  // AT_SYMLINK_FOLLOW, a source that is a symbolic link gets the link itself linked.
  auto source_folder = open_folder(source, source.size() - 1, false, entry_name);
  if (!source_folder) return std::move(source_folder).error();
  auto folder = open_folder(place, place.size() - 1, true, entry_name);
  if (!folder) return std::move(folder).error();
  const std::string& name = place.back();
  if (auto removed = remove_existing(folder->get(), name); !removed) return removed;
  if (::linkat(source_folder->get(), source.back().c_str(), folder->get(), name.c_str(), 0) != 0) {
    return core::os_error(errno);
  }
  made_.push_back({place, false});
  return core::success();
}

Status TargetFolder::set_folder_mode(const Components& place, mode_t mode) {
  auto folder = open_folder(place, place.size(), false, join_components(place));
  if (!folder) return std::move(folder).error();
  // Example: 0777 becomes 0755, and 0500 becomes 0700, because the owner's rwx is added after the
  // mask.
  if (::fchmod(folder->get(), safe_mode_bits(mode) | S_IRWXU) != 0) return core::os_error(errno);
  return core::success();
}

void TargetFolder::remove_made() {
  // Newest first removes a folder's contents before the folder itself. AT_REMOVEDIR fails on a
  // folder that still holds anything, which leaves that folder in place.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const Components& place = it->place;
    auto parent = open_folder(place, place.size() - 1, false, join_components(place));
    if (!parent) continue;
    ::unlinkat(parent->get(), place.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
  }
  made_.clear();
  if (root_made_) {
    root_ = UniqueFd();
    ::rmdir(path_.c_str());
    root_made_ = false;
  }
}

}  // namespace hq::server::download
