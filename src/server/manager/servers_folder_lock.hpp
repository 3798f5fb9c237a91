#pragma once
// One running copy of the program per servers folder. The lock is taken
// before anything in the folder is read or written (the registry load can
// already move an unreadable registry.json aside) and is held by the server
// manager for the life of the process; a copy that cannot take it does not
// start. The folder itself is the lock file (flock): nothing extra appears
// in it, and a copy that is killed leaves no stale lock behind.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <filesystem>

namespace hq::server {

class ServersFolderLock {
 public:
  // Makes the folder (with its parents) when it is missing and takes its
  // lock without waiting. Fails with one sentence for the user that names
  // the folder: another running copy holds it, or it could not be made or
  // locked.
  static core::Result<ServersFolderLock> take(const std::filesystem::path& servers_dir);

  ServersFolderLock(ServersFolderLock&&) noexcept = default;
  ServersFolderLock& operator=(ServersFolderLock&&) noexcept = default;
  ServersFolderLock(const ServersFolderLock&) = delete;
  ServersFolderLock& operator=(const ServersFolderLock&) = delete;
  ~ServersFolderLock() = default;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  ServersFolderLock(std::filesystem::path folder, platform::UniqueFd fd)
      : folder_(std::move(folder)), fd_(std::move(fd)) {}

  std::filesystem::path folder_;
  platform::UniqueFd fd_;  // holds the lock while open
};

}  // namespace hq::server
