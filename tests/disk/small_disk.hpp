#pragma once
// A tmpfs of a given size and number of entries mounted on a folder for the
// life of the object, and a watch that reads its free bytes and entries
// while a request runs, to show they never went below the floors.

#include "core/disk_floor.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace hq::disk_test {

// Whether main() made a mount namespace of this process.
bool own_mount_namespace();

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, const std::string& size, std::uint64_t entries) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + size + ",nr_inodes=" + std::to_string(entries) + ",mode=0755";
    if (::mount("hq-disk-floor-test", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      throw std::runtime_error("cannot mount a tmpfs on " + at_.string());
    }
  }
  ~SmallDisk() { ::umount2(at_.c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const noexcept { return at_; }
  core::disk::Room room() const {
    auto room = core::disk::room_of(at_);
    if (!room) throw std::runtime_error(room.error().message);
    return *room;
  }

 private:
  std::filesystem::path at_;
};

// The least free bytes and entries seen on a file system while it lives.
class FloorWatch {
 public:
  explicit FloorWatch(std::filesystem::path at) : at_(std::move(at)), thread_([this] { run(); }) {}
  ~FloorWatch() { stop(); }
  FloorWatch(const FloorWatch&) = delete;
  FloorWatch& operator=(const FloorWatch&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t least_free_bytes() const { return least_bytes_; }
  std::uint64_t least_free_entries() const { return least_entries_; }

 private:
  void run() {
    while (!stopping_) {
      struct statvfs info {};
      if (::statvfs(at_.c_str(), &info) == 0) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        if (bytes < least_bytes_) least_bytes_ = bytes;
        if (info.f_favail < least_entries_) least_entries_ = info.f_favail;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::filesystem::path at_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> least_bytes_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> least_entries_{std::numeric_limits<std::uint64_t>::max()};
  std::thread thread_;
};

}  // namespace hq::disk_test
