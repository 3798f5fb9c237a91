/*
 * Reads at most a set number of bytes from the start or end of a regular file beneath a base
 * folder, never following symbolic links below the base. open_folder_beneath walks the relative
 * path one plain name at a time, and open_regular checks the file type both before and after
 * opening. read_from fills the buffer in 64 KiB pieces and records whether the file's end was
 * reached. Each result carries the file's identity and mode, or a fault with its errno.
 */
#include "platform/bounded_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
// then refused by its type.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// O_NOFOLLOW on a symbolic link gives ELOOP, and a non-folder in the path gives ENOTDIR, so both
// count as not regular rather than failed.
ReadFault fault_of(int error) noexcept {
  switch (error) {
    case ENOENT: return ReadFault::missing;
    case ELOOP:
    case ENOTDIR: return ReadFault::not_regular;
    default: return ReadFault::failed;
  }
}

// This refuses "", ".", ".." and any name containing a slash, since those could leave or skip the
// folder.
bool plain_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

FileIdentity identity_of(const struct stat& info) noexcept {
  constexpr std::int64_t kBillion = 1'000'000'000;
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  // Times are in nanoseconds since the epoch, so 2 s and 5 ns give 2000000005.
  identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * kBillion + info.st_mtim.tv_nsec;
  identity.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * kBillion + info.st_ctim.tv_nsec;
  return identity;
}

// A read of the open file `info` describes, nothing read yet.
BoundedRead opened(const struct stat& info) noexcept {
  BoundedRead read;
  read.identity = identity_of(info);
  read.mode = static_cast<std::uint32_t>(info.st_mode);
  return read;
}

BoundedRead failure(ReadFault fault, int error = 0) {
  BoundedRead read;
  read.fault = fault;
  read.error = error;
  return read;
}

// The regular file `name` in the folder, opened for reading; a read carrying
// the fault otherwise.
BoundedRead open_regular(int folder_fd, const std::string& name, UniqueFd& out, struct stat& info) {
  if (!plain_name(name)) return failure(ReadFault::failed, EINVAL);
  // Looked at before opening, so that no device or FIFO is opened at all in
  // the usual case; checked again on the open file, which is what is read.
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    return failure(fault_of(error), error);
  }
  if (!S_ISREG(info.st_mode)) return failure(ReadFault::not_regular);
  UniqueFd fd(::openat(folder_fd, name.c_str(), kFileFlags));
  if (!fd) {
    const int error = errno;
    return failure(fault_of(error), error);
  }
  // This replaces the earlier info, so the identity and size come from the opened file itself.
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return failure(ReadFault::failed, error);
  }
  if (!S_ISREG(info.st_mode)) return failure(ReadFault::not_regular);
  out = std::move(fd);
  // A default BoundedRead means success; callers then use only `out` and `info`.
  return {};
}

// Reads up to `count` bytes at `offset`; fewer only at the file's end.
// Gives the number read, or -1 with errno set.
ssize_t read_at(int fd, char* data, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
    // Interrupted reads are retried, and a zero-byte read marks the file's end and stops early.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Reads at most `limit` bytes from `offset` into `read`, in pieces, so that a
// small file costs little whatever the limit; `size` (the file's size when
// opened) only sizes the buffer.
void read_from(int fd, std::uint64_t offset, std::size_t limit, std::uint64_t size, BoundedRead& read) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  read.offset = offset;
  // If the offset is past the size, `expected` is 0 and nothing is reserved.
  const std::uint64_t expected = size > offset ? size - offset : 0;
  read.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, expected)));
  while (read.bytes.size() < limit) {
    const std::size_t before = read.bytes.size();
    // For example, with a limit of 100 KiB the pieces are 64 KiB and then 36 KiB. A 10 KiB file
    // stops after the first, short piece with reached_end set.
    const std::size_t piece = std::min(kPiece, limit - before);
    read.bytes.resize(before + piece);
    const ssize_t got = read_at(fd, read.bytes.data() + before, piece, offset + before);
    if (got < 0) {
      const int error = errno;
      // A read error replaces the whole result, dropping the identity and any bytes already read.
      read = failure(ReadFault::failed, error);
      return;
    }
    read.bytes.resize(before + static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < piece) {
      read.reached_end = true;
      return;
    }
  }
  char probe = 0;
  // Exactly `limit` bytes were read, so one more byte at offset + limit shows whether the file
  // goes on. A read error here counts as not at the end.
  read.reached_end = read_at(fd, &probe, 1, offset + limit) == 0;
}

template <class Read>
BoundedRead read_beneath(const fs::path& base, const fs::path& relative, Read read) {
  // The last part of the path names the file, and every part before it must be a folder beneath
  // `base`.
  const std::string name = relative.filename().string();
  auto folder = open_folder_beneath(base, relative.parent_path());
  if (!folder.ok()) return failure(folder.fault, folder.error);
  return read(folder.fd.get(), name);
}

}  // namespace

std::optional<FileIdentity> identity_at(int folder_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return identity_of(info);
  if (errno == ENOENT) return std::nullopt;
  // A missing name gives nullopt; any other stat failure gives a default-constructed identity.
  return FileIdentity{};
}

OpenedFolder open_folder_beneath(const fs::path& base, const fs::path& relative) {
  OpenedFolder opened;
  // A rooted relative path is refused, so the walk always starts at `base`.
  if (relative.has_root_path()) {
    opened.fault = ReadFault::failed;
    opened.error = EINVAL;
    return opened;
  }
  // `base` itself is opened without O_NOFOLLOW; only the parts below it refuse symbolic links.
  UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    opened.error = errno;
    opened.fault = fault_of(opened.error);
    return opened;
  }
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a final separator
    if (!plain_name(name)) {
      opened.fault = ReadFault::failed;
      opened.error = EINVAL;
      return opened;
    }
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) {
      opened.error = errno;
      opened.fault = fault_of(opened.error);
      return opened;
    }
    // Moving the next folder in closes the previous one, so at most two folder descriptors are
    // open at once.
    current = std::move(next);
  }
  opened.fd = std::move(current);
  return opened;
}

BoundedRead read_head_at(int folder_fd, const std::string& name, std::size_t limit) {
  UniqueFd fd;
  struct stat info {};
  if (auto refused = open_regular(folder_fd, name, fd, info); !refused.ok()) return refused;
  BoundedRead read = opened(info);
  read_from(fd.get(), 0, limit, static_cast<std::uint64_t>(info.st_size), read);
  return read;
}

BoundedRead read_tail_at(int folder_fd, const std::string& name, std::size_t limit) {
  UniqueFd fd;
  struct stat info {};
  if (auto refused = open_regular(folder_fd, name, fd, info); !refused.ok()) return refused;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  BoundedRead read = opened(info);
  // For example, size 1000 with limit 300 reads from offset 700, and a file no larger than the
  // limit is read from offset 0.
  read_from(fd.get(), size > limit ? size - limit : 0, limit, size, read);
  return read;
}

BoundedRead read_head(const fs::path& base, const fs::path& relative, std::size_t limit) {
  return read_beneath(base, relative, [limit](int fd, const std::string& name) { return read_head_at(fd, name, limit); });
}

BoundedRead read_tail(const fs::path& base, const fs::path& relative, std::size_t limit) {
  return read_beneath(base, relative, [limit](int fd, const std::string& name) { return read_tail_at(fd, name, limit); });
}

void for_each_entry(int folder_fd, const std::function<void(FolderEntry&)>& visit) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is used and the caller's
  // folder_fd stays open.
  const int copy = ::dup(folder_fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Entries that vanish or cannot be stat'ed are skipped, and symbolic links are described
    // rather than followed.
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry found;
    found.name = std::string(name);
    found.regular = S_ISREG(info.st_mode);
    found.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    visit(found);
  }
  ::closedir(dir);
}

}  // namespace hq::platform
