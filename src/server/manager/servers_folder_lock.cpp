/*
 * Creates the servers folder and takes its lock, turning each failure into one error for the user:
 * the folder could not be made, another copy holds the lock, or locking failed with its error
 * text. Only a lock that was taken has its descriptor moved into the returned object.
 */
#include "server/manager/servers_folder_lock.hpp"

#include "server/manager/unfinished_work.hpp"

#include <fmt/format.h>

#include <system_error>

namespace hq::server {

core::Result<ServersFolderLock> ServersFolderLock::take(const std::filesystem::path& servers_dir) {
  std::error_code made;
  std::filesystem::create_directories(servers_dir, made);
  if (made) {
    return core::Error(fmt::format("The servers folder {} could not be created ({}), so Hollowquill cannot start.",
                                   servers_dir.string(), made.message()));
  }
  registry::FolderLock lock = registry::lock_servers_folder(servers_dir);
  // held_elsewhere is checked before taken(), so a lock held by another copy gets its own message
  // rather than the generic one.
  if (lock.held_elsewhere) {
    return core::Error(fmt::format(
        "Another copy of Hollowquill is already running with the servers folder {}; this copy does not start, so "
        "that two copies never manage the same servers.",
        servers_dir.string()));
  }
  if (!lock.taken()) {
    return core::Error(fmt::format(
        "The servers folder {} could not be locked ({}), so Hollowquill cannot be sure that no other copy uses it "
        "and does not start.",
        servers_dir.string(), lock.error));
  }
  return ServersFolderLock(servers_dir, std::move(lock.fd));
}

}  // namespace hq::server
