#include "server/manager/folder_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

// Where a path lies: its mount where the kernel names it, else its device.
struct MountOf {
  std::uint64_t mount_id = 0;
  bool by_mount_id = false;
  dev_t device = 0;

  bool same_as(const MountOf& other) const {
    if (by_mount_id && other.by_mount_id) return mount_id == other.mount_id;
    return device == other.device;
  }
};

enum class Links { followed, not_followed };

std::optional<MountOf> mount_of(const fs::path& path, Links links) {
  const int flags = AT_NO_AUTOMOUNT | (links == Links::followed ? 0 : AT_SYMLINK_NOFOLLOW);
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &info) != 0) {
    return std::nullopt;
  }
  MountOf where;
  where.by_mount_id = (info.stx_mask & STATX_MNT_ID) != 0;
  where.mount_id = info.stx_mnt_id;
  where.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  return where;
}

std::error_code remove_below(const fs::path& path, const MountOf& top) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return status.type() == fs::file_type::not_found ? std::error_code() : error;
  std::error_code first;
  if (fs::is_directory(status)) {
    const auto where = mount_of(path, Links::not_followed);
    if (!where) return std::error_code(errno, std::system_category());
    // What is mounted here stays as it is, and so does the folder it is on.
    if (!where->same_as(top)) return std::make_error_code(std::errc::device_or_resource_busy);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) first = error;
    for (const auto& entry : entries) {
      if (auto failed = remove_below(entry, top); failed && !first) first = failed;
    }
  }
  if (!fs::remove(path, error) && error && !first) first = error;
  return first;
}

}  // namespace

std::error_code remove_within_its_mount(const fs::path& path) {
  // The mount of the folder it is in (that folder may be reached through a
  // link): a path that is itself mounted stays too.
  const auto top = mount_of(path.parent_path().empty() ? fs::path(".") : path.parent_path(), Links::followed);
  if (!top) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::system_category());
  return remove_below(path, *top);
}

}  // namespace hq::server
