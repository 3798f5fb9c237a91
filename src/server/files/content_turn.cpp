/*
 * Maps a content folder to its turn, a mutex that everyone changing that folder's entries must
 * take. A folder is keyed by the device and inode from stat, so two paths that reach one folder
 * get one turn. Anything that is not a folder, or cannot be stat'ed, gets nullptr.
 * content_turn_for_place tests either the named child of the server folder or the parent folder
 * against each content folder of `base`.
 */
#include "server/files/content_turn.hpp"

#include "core/turns.hpp"
#include "platform/unique_fd.hpp"
#include "server/files/folder_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace hq::server::files {

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

std::optional<Identity> identity_of(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::shared_ptr<core::Mutex> turn_of(const Identity& identity) {
  // One Turns table serves the whole process, so every caller that asks for the same identity is
  // answered from the same table.
  static core::Turns<Identity> turns;
  return turns.of(identity);
}

// The content folder `name` of the open folder `parent_fd`, its link followed.
std::optional<Identity> content_folder_at(int parent_fd, const std::string& name) {
  struct stat info {};
  // Flag 0 follows a link, so a content folder that is a link yields the identity of the folder it
  // leads to.
  if (::fstatat(parent_fd, name.c_str(), &info, 0) != 0) return std::nullopt;
  return identity_of(info);
}

}  // namespace

std::shared_ptr<core::Mutex> content_folder_turn(int folder_fd) {
  struct stat info {};
  if (::fstat(folder_fd, &info) != 0) return nullptr;
  const auto identity = identity_of(info);
  return identity ? turn_of(*identity) : nullptr;
}

std::shared_ptr<core::Mutex> content_turn_for_place(const std::filesystem::path& base, int parent_fd,
                                                    const std::string& name, bool top) {
  if (top) {
    if (!is_content_folder_name(name)) return nullptr;
    const auto folder = content_folder_at(parent_fd, name);
    return folder ? turn_of(*folder) : nullptr;
  }
  struct stat parent {};
  if (::fstat(parent_fd, &parent) != 0) return nullptr;
  const auto identity = identity_of(parent);
  if (!identity) return nullptr;
  const platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return nullptr;
  // A nullopt, from a content folder that is missing or is not a folder, never equals the engaged
  // identity, so such names are skipped.
  for (const auto folder_name : kContentFolderNames) {
    if (content_folder_at(root.get(), std::string(folder_name)) == identity) return turn_of(*identity);
  }
  return nullptr;
}

}  // namespace hq::server::files
