#pragma once
// Removing a tree of files without ever leaving it, the one way every folder
// the program removes goes: no link is followed (a link goes as the link), and
// nothing on another mount than the folder the tree lies in is entered or
// removed, so another disk, a tmpfs or a shared folder bound somewhere inside
// keeps all it holds. Mounts are told apart by the kernel's mount id, else by
// the device.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::platform {

// Where an entry lies: its mount where the kernel names it, else its device.
struct MountOf {
  std::uint64_t mount_id = 0;
  bool by_mount_id = false;
  std::uint64_t device = 0;

  bool same_as(const MountOf& other) const noexcept {
    if (by_mount_id && other.by_mount_id) return mount_id == other.mount_id;
    return device == other.device;
  }
};

// The mount of the entry `name` of the folder `dir_fd` (links not followed,
// nothing automounted), or of that folder itself when `name` is empty; none
// (errno set) when it cannot be looked at.
std::optional<MountOf> mount_of(int dir_fd, const std::string& name);

// Removes `name` from the folder `parent_fd`: a folder with everything
// beneath it, anything else (a link included) as one entry. What lies on
// another mount than `parent_fd` (`name` itself, or a folder or file mounted
// anywhere beneath it) stays as it is, and so does every folder on the way to
// it; the removal goes on past it, and past anything else that cannot go.
// Fails with the system's text of the first failure ("Device or resource
// busy" for a mount), also when nothing is there.
core::Status remove_tree_at(int parent_fd, const std::string& name);

// The same for `path`, from the folder it lies in (reached as named, links
// and all). A path that is not there is no failure.
core::Status remove_within_its_mount(const std::filesystem::path& path);

// The entries of the open folder `dir_fd`, without "." and "..", read whole.
core::Result<std::vector<std::string>> folder_names(int dir_fd);

// The first entry strictly beneath the open folder `folder_fd` that lies on
// another mount than the folder itself, as a path relative to it; none when
// there is none. No link is followed and nothing on another mount entered; a
// folder that cannot be read is passed over.
std::optional<std::filesystem::path> mount_point_below(int folder_fd);

}  // namespace hq::platform
