/*
 * POSIX helpers over raw descriptors. `FileDescriptor` owns one descriptor and closes it on reset,
 * reassignment or destruction. `write_all` and `pwrite_all` loop until every byte is written.
 * `replace_file` writes a temporary beside the target, flushes it, renames it over the target and
 * syncs the folder. `rename_no_replace_at` moves an entry only onto a free name: it uses
 * renameat2, and falls back to a look-then-rename or a link-then-unlink where the file system or
 * the test switch rules renameat2 out.
 */
#include "server/backup/file_io.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/backup_types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

namespace hq::server::backup {

// Without the self check, `reset` would close the descriptor this object is about to take from
// itself.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Status write_all(int fd, const void* data, std::size_t size, int* error_number) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the pointer and count advance by what was taken.
    // A signal interruption retries with the same bytes.
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (error_number != nullptr) *error_number = errno;
      return core::Error{os_error_text(errno)};
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return core::success();
}

core::Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset, int* error_number) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // pwrite leaves the descriptor's own offset unmoved, so the offset is advanced here by each
    // short write.
    const ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      if (error_number != nullptr) *error_number = errno;
      return core::Error{os_error_text(errno)};
    }
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return core::success();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. An empty file gives an empty
  // string, not none.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

core::Status replace_file(const std::filesystem::path& target, std::string_view contents) {
  // The temporary sits in the target's own folder, so the rename stays on one file system and
  // replaces the target in one step.
  const std::filesystem::path temporary = target.parent_path() / core::reserved::make(core::reserved::kind::kWrite);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return core::Error{os_error_text(errno)};
  auto status = write_all(fd.get(), contents.data(), contents.size());
  // The fsync comes before the rename, so the target's name never points at bytes not yet on disk.
  // The descriptor is closed before the rename. On any failure the temporary is unlinked and the
  // target is left as it was.
  if (status && ::fsync(fd.get()) != 0) status = core::Error{os_error_text(errno)};
  fd.reset();
  if (status && ::rename(temporary.c_str(), target.c_str()) != 0) status = core::Error{os_error_text(errno)};
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  // Flushes the rename itself. A failure here is not reported.
  sync_directory(target.parent_path());
  return core::success();
}

namespace {

// Process-wide and atomic, so a test can flip it while other threads rename.
std::atomic<bool> no_replace_rename_disabled{false};

bool is_folder_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void disable_no_replace_rename(bool disabled) { no_replace_rename_disabled.store(disabled); }

core::Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

core::Result<bool> rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (!no_replace_rename_disabled.load()) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EEXIST is the one answer meaning "name taken". EINVAL or ENOSYS means the flag or the call
    // is unsupported and falls through to the fallback; any other errno is a failure.
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return core::Error{os_error_text(errno)};
  }
  // A file system without RENAME_NOREPLACE.
  if (is_folder_at(from_dir, from)) {
    // A hard link cannot move a folder: look, then rename. The callers hold
    // the server's guard, so nothing of ours creates `to` in between.
    struct stat info {};
    // The stat does not follow links, so a dangling link at `to` still counts as taken.
    if (::fstatat(to_dir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) return core::Error{os_error_text(errno)};
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return core::Error{os_error_text(errno)};
    return true;
  }
  // A hard link fails on an existing name just the same.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return core::Error{os_error_text(errno)};
  }
  ::unlinkat(from_dir, from.c_str(), 0);
  return true;
}

void sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An open that fails, or a failing fsync, is silently ignored.
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace hq::server::backup
