#pragma once
// The room every write that grows with outside input leaves on a disk: world
// uploads and imports, file uploads, downloads and the temporary archives of
// exports. Free space never goes below the smaller of 1 GiB and 5 % of the
// file system's size, and free entries (inodes) never below the smaller of
// 10,000 and 1 % of the file system's entries; a file system that reports no
// entry counts is not limited by entries.
//
// The floor is checked on the file system the bytes go to, up front from the
// size that is announced, and while they are written.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hq::core::disk {

inline constexpr std::uint64_t kMaxByteFloor = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxInodeFloor = 10'000;

struct Room {
  std::uint64_t block_size = 0;  // the unit the file system hands out space in
  std::uint64_t free_bytes = 0;
  std::uint64_t byte_floor = 0;
  bool counts_inodes = false;  // false: the file system reports no entry counts
  std::uint64_t free_inodes = 0;
  std::uint64_t inode_floor = 0;
};

// The room of the file system that holds `fd` (any descriptor on it) or `path`.
// Fails with the system's text when it cannot be read.
Result<Room> room_of(int fd);
Result<Room> room_of(const std::filesystem::path& path);

enum class Shortage { none, bytes, inodes };

// Whether `bytes` more bytes in `entries` more entries stay above the floors.
Shortage shortage(const Room& room, std::uint64_t bytes, std::uint64_t entries) noexcept;

// Whether a write failed because the disk (or the user's quota) is full:
// ENOSPC or EDQUOT.
bool is_out_of_room(int error_number) noexcept;

// What one piece of work answers when it would cross a floor: "not enough
// free disk space to upload a.jar", and the same for entries. A full disk or
// quota met anywhere in that work gets the sentence for bytes, never the
// system's text.
struct FloorSentences {
  std::string bytes;
  std::string inodes;
};

// The sentence for a shortage; success when there is none.
Status refusal(Shortage shortage, const FloorSentences& sentences);
// The error of a failed call: the sentence for bytes when the disk or the
// quota is full, the system's text otherwise.
Error failure(int error_number, const FloorSentences& sentences);
// The same for an error that carries only the system's text.
Error failure(Error error, const FloorSentences& sentences);

// Keeps the floors while a piece of work writes onto one file system. The
// room is read again after every MiB and every 64 entries, and counted down
// in between (each write as whole blocks of the file system), so the floors
// hold however fast the writes come.
class FloorKeeper {
 public:
  // Watches the file system that holds `fd` (the folder or file written to).
  explicit FloorKeeper(int fd) : fd_(fd) {}

  // Call before writing `bytes` more; a shortage means the write must not
  // happen. A failure to read the room is not a shortage.
  Shortage before_write(std::uint64_t bytes);
  // Call before making one more entry (a file or folder).
  Shortage before_entry();

 private:
  Shortage look(std::uint64_t bytes, std::uint64_t entries);

  int fd_;
  bool looked_ = false;
  Room room_{};
  std::uint64_t bytes_since_ = 0;
  std::uint64_t entries_since_ = 0;
};

}  // namespace hq::core::disk
