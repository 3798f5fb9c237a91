/*
 * Reads a file system's free space and free entries, derives the floors that writes must leave,
 * and turns shortages and out-of-room errors into the caller's own sentences. room_from computes
 * both floors from one statvfs result, and shortage checks a pending write against them.
 * FloorKeeper wraps both so that statvfs runs again only once enough has been written since the
 * last reading. In between, it counts its own writes down from the stored room.
 */
#include "core/disk_floor.hpp"

#include "core/http/os_error.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace hq::core::disk {
namespace {

// A new reading is due once the writes since the last one would pass 1 MiB or 64 entries.
constexpr std::uint64_t kLookEveryBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kLookEveryEntries = 64;

Room room_from(const struct statvfs& info) {
  // f_blocks and f_bavail count in f_frsize units; f_bsize is used only when f_frsize is zero.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  Room room;
  room.block_size = unit;
  room.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
  const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * unit;
  // The floor is 5 % of the size, capped at 1 GiB: a 10 GiB file system keeps 512 MiB free, a 100
  // GiB one keeps 1 GiB.
  room.byte_floor = std::min(kMaxByteFloor, size / 20);
  room.counts_inodes = info.f_files != 0;
  room.free_inodes = info.f_favail;
  // 1 % of all entries, capped at 10,000; a total of zero means no entry counts are reported, and
  // entries go unchecked.
  room.inode_floor = std::min<std::uint64_t>(kMaxInodeFloor, info.f_files / 100);
  return room;
}

}  // namespace

Result<Room> room_of(int fd) {
  struct statvfs info {};
  // A call interrupted by a signal is retried; any other error ends with the system's text.
  while (::fstatvfs(fd, &info) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return room_from(info);
}

Result<Room> room_of(const std::filesystem::path& path) {
  struct statvfs info {};
  while (::statvfs(path.c_str(), &info) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return room_from(info);
}

Shortage shortage(const Room& room, std::uint64_t bytes, std::uint64_t entries) noexcept {
  // The first test keeps the subtraction from wrapping. With 1.5 GiB free over a 1 GiB floor, 512
  // MiB is left, so a 600 MiB write is a bytes shortage.
  if (room.free_bytes < room.byte_floor || room.free_bytes - room.byte_floor < bytes) return Shortage::bytes;
  if (room.counts_inodes && entries != 0 &&
      (room.free_inodes < room.inode_floor || room.free_inodes - room.inode_floor < entries)) {
    return Shortage::inodes;
  }
  return Shortage::none;
}

bool is_out_of_room(int error_number) noexcept { return error_number == ENOSPC || error_number == EDQUOT; }

Status refusal(Shortage shortage, const FloorSentences& sentences) {
  switch (shortage) {
    case Shortage::bytes: return Error(sentences.bytes);
    case Shortage::inodes: return Error(sentences.inodes);
    case Shortage::none: break;
  }
  return success();
}

Error failure(int error_number, const FloorSentences& sentences) {
  if (is_out_of_room(error_number)) return Error(sentences.bytes);
  return os_error(error_number);
}

Error failure(Error error, const FloorSentences& sentences) {
  for (const int full : {ENOSPC, EDQUOT}) {
    // Only the text is left here, so a full disk is recognised by matching the system's message
    // for ENOSPC or EDQUOT.
    if (error.message == os_error(full).message) return Error(sentences.bytes);
  }
  return error;
}

Shortage FloorKeeper::look(std::uint64_t bytes, std::uint64_t entries) {
  // The counts include this request, so a single write of more than 1 MiB always forces a fresh
  // reading.
  const bool due = !looked_ || bytes_since_ + bytes > kLookEveryBytes || entries_since_ + entries > kLookEveryEntries;
  if (due) {
    auto room = room_of(fd_);
    if (room) {
      room_ = *room;
      looked_ = true;
      bytes_since_ = 0;
      entries_since_ = 0;
    } else if (!looked_) {
      return Shortage::none;
    }
  }
  // What was written since the last look still counts against the room.
  Room now = room_;
  now.free_bytes -= std::min(now.free_bytes, bytes_since_);
  now.free_inodes -= std::min(now.free_inodes, entries_since_);
  const Shortage found = shortage(now, bytes, entries);
  if (found == Shortage::none) {
    // Only allowed work is counted, so a refused request does not shrink the room for later ones.
    bytes_since_ += bytes;
    entries_since_ += entries;
  }
  return found;
}

Shortage FloorKeeper::before_write(std::uint64_t bytes) {
  // A write takes whole blocks: counted so, the count never falls short of
  // what the file system hands out.
  const std::uint64_t block = looked_ && room_.block_size != 0 ? room_.block_size : 4096;
  // Rounded up to whole blocks: 5000 bytes with 4096-byte blocks count as 8192. Before the first
  // reading, the block is taken as 4096.
  if (bytes % block != 0) bytes += block - bytes % block;
  return look(bytes, 0);
}

Shortage FloorKeeper::before_entry() { return look(0, 1); }

}  // namespace hq::core::disk
