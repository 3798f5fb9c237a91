#pragma once
// Small POSIX file helpers shared by the archive writer, the store and the
// restore: an owned descriptor, whole writes, and the two ways a finished file
// takes its place (replacing, or never replacing).

#include "core/result.hpp"
#include "platform/tree_removal.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server::backup {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes; errno text on failure (and the
// error number in `error_number` when given).
core::Status write_all(int fd, const void* data, std::size_t size, int* error_number = nullptr);
core::Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset,
                        int* error_number = nullptr);

// Reads a whole file; none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `contents` to a temporary file beside `target`, flushes it to disk
// and renames it over `target`.
core::Status replace_file(const std::filesystem::path& target, std::string_view contents);

// Renames `from` to `to` only when `to` does not exist. Returns false (and
// leaves both in place) when `to` exists. Where the file system cannot rename
// without replacing, a file is linked and unlinked, and a folder is renamed
// after a look at `to`: callers moving folders hold the server's guard.
core::Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for the entry `from` of the folder `from_dir` and the name `to` in
// the folder `to_dir` (descriptors; AT_FDCWD takes paths).
core::Result<bool> rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Trees go as platform/tree_removal.hpp removes them: no link followed,
// nothing on another mount entered.
using platform::remove_tree_at;

// Makes `rename_no_replace` take its fallback as on a file system without
// RENAME_NOREPLACE (for tests of that path).
void disable_no_replace_rename(bool disabled);

// Flushes a folder's entries (after a rename into it).
void sync_directory(const std::filesystem::path& dir);

}  // namespace hq::server::backup
