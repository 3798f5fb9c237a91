#pragma once
// Reading files that another program keeps in a folder (a game server's logs,
// crash reports and small records) so that they cannot lead the reader astray:
// every folder on the way and the file itself are opened without following a
// link, a FIFO or device is refused without waiting on it, and at most a set
// number of bytes is read, from the file's start or from its end.

#include "platform/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hq::platform {

enum class ReadFault {
  none,
  missing,      // nothing at that name, or a folder on the way is missing
  not_regular,  // a link, FIFO, device, socket or folder; or something on the way that is not a real folder
  failed,       // any other failure (the system's error number is kept)
};

// An open folder, or why it could not be opened.
struct OpenedFolder {
  UniqueFd fd;
  ReadFault fault = ReadFault::none;
  int error = 0;  // errno, for ReadFault::failed
  bool ok() const noexcept { return fault == ReadFault::none; }
};

// Which file lies at a name and when it last changed, to the nanosecond:
// two looks that give the same identity saw the same file, not written to
// in between as far as the file system's clock tells.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // its contents last changed
  std::int64_t changed_ns = 0;   // its contents or its entry last changed
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What lies at `name` in the open folder `folder_fd`, a link not followed;
// none when nothing is there. A look that fails gives an identity no file
// has (all zero).
std::optional<FileIdentity> identity_at(int folder_fd, const std::string& name);

// What was read of a file, or why nothing was.
struct BoundedRead {
  ReadFault fault = ReadFault::none;
  int error = 0;            // errno, for ReadFault::failed
  std::string bytes;        // the bytes read
  std::uint64_t offset = 0;  // where `bytes` begins in the file
  bool reached_end = false;  // `bytes` runs to the file's end
  FileIdentity identity;     // the file as it was opened, before any of it was read
  std::uint32_t mode = 0;    // its type and permission bits
  bool ok() const noexcept { return fault == ReadFault::none; }
  // The whole file was read.
  bool whole() const noexcept { return ok() && offset == 0 && reached_end; }
};

// Opens the folder `relative` beneath `base`: `base` as named (it is the
// program's own), then each name of `relative` from the one before it without
// following a link. `relative` holds plain names only (no root, "." or "..");
// an empty one opens `base` itself.
OpenedFolder open_folder_beneath(const std::filesystem::path& base, const std::filesystem::path& relative);

// At most the first `limit` bytes of the regular file `name` in the open
// folder `folder_fd`.
BoundedRead read_head_at(int folder_fd, const std::string& name, std::size_t limit);

// At most the last `limit` bytes of the regular file `name` in the open folder
// `folder_fd` (the whole file when it is no longer).
BoundedRead read_tail_at(int folder_fd, const std::string& name, std::size_t limit);

// The same for the file `relative` beneath `base`, every folder on the way
// opened as open_folder_beneath does.
BoundedRead read_head(const std::filesystem::path& base, const std::filesystem::path& relative, std::size_t limit);
BoundedRead read_tail(const std::filesystem::path& base, const std::filesystem::path& relative, std::size_t limit);

// One entry of a folder as it lies there, links not followed.
struct FolderEntry {
  std::string name;
  bool regular = false;  // a regular file (not a link, FIFO, device, socket or folder)
  std::chrono::system_clock::time_point modified;
};

// Calls `visit` with each entry of the open folder `folder_fd` (without "."
// and ".."), in the order the system lists them, holding one at a time. A
// failure part-way ends the listing there; an entry whose metadata cannot be
// read is passed over.
void for_each_entry(int folder_fd, const std::function<void(FolderEntry&)>& visit);

}  // namespace hq::platform
