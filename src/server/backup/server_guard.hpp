#pragma once
// One guard per server so that a backup run, an emergency archive, an
// export, a restore, a world import or deletion, a server deletion and a
// start of the same server never interleave. Holders queue in order, and
// each says what it is (`GuardHolder`). The operations that change a
// server's backups take a `ServerLock` to show that the caller holds it.
//
// Beside the guard, each server has a hold on its folder writes: every write
// of the Files tab takes a share of it, at once or not at all
// (`try_folder_write`), and a restore, a world import, a world deletion and a
// server deletion take it whole right after the guard
// (`hold_folder_writes`), waiting for the writes under way. A write that
// finds it held whole is told by whom, and decides from that what to do.
//
// Lock order: the guard, then the folder writes, then whatever the holder
// takes next (the change turn, a file's turn, the registry). A share of the
// folder writes is never held while waiting for the guard.

#include "core/rw_lock.hpp"
#include "core/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace hq::server::backup {

// What holds a server's guard.
enum class GuardHolder {
  scheduled_backup,
  pre_start_backup,
  on_stop_backup,
  emergency_backup,
  world_export,
  restore,
  world_import,
  world_deletion,
  server_deletion,
  start,
};

class ServerGuards;

namespace detail {
struct GuardSlot;
}  // namespace detail

class ServerLock {
 public:
  ServerLock(ServerLock&& other) noexcept = default;
  ServerLock& operator=(ServerLock&& other) noexcept;
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  ~ServerLock();

  const std::string& key() const noexcept { return key_; }
  GuardHolder holder() const noexcept { return holder_; }

 private:
  friend class ServerGuards;
  ServerLock(std::string key, GuardHolder holder, std::shared_ptr<detail::GuardSlot> slot)
      : key_(std::move(key)), holder_(holder), slot_(std::move(slot)) {}
  void release() noexcept;

  std::string key_;
  GuardHolder holder_;
  std::shared_ptr<detail::GuardSlot> slot_;
};

// A Files-tab write's share of the server's folder writes; released when it
// goes.
class FolderWrite {
 public:
  FolderWrite(FolderWrite&&) noexcept = default;
  FolderWrite& operator=(FolderWrite&&) noexcept = default;

 private:
  friend class ServerGuards;
  FolderWrite(core::ReadGuard share, std::shared_ptr<detail::GuardSlot> slot)
      : slot_(std::move(slot)), share_(std::move(share)) {}
  std::shared_ptr<detail::GuardSlot> slot_;  // outlives the share
  core::ReadGuard share_;
};

// The server's folder writes held whole; released when it goes (before the
// guard it was taken under).
class FolderWritesHeld {
 public:
  FolderWritesHeld(FolderWritesHeld&& other) noexcept = default;
  FolderWritesHeld& operator=(FolderWritesHeld&& other) noexcept;
  FolderWritesHeld(const FolderWritesHeld&) = delete;
  FolderWritesHeld& operator=(const FolderWritesHeld&) = delete;
  ~FolderWritesHeld();

 private:
  friend class ServerGuards;
  FolderWritesHeld(core::WriteGuard whole, std::shared_ptr<detail::GuardSlot> slot)
      : slot_(std::move(slot)), whole_(std::move(whole)) {}
  void release() noexcept;
  std::shared_ptr<detail::GuardSlot> slot_;
  core::WriteGuard whole_;
};

class ServerGuards {
 public:
  // Waits until no one else holds the guard of `key` (the server id) and
  // takes it for `holder`; released when the lock is destroyed.
  core::Task<ServerLock> acquire(std::string key, GuardHolder holder);

  // Takes the guard at once when it is free.
  std::optional<ServerLock> try_acquire(const std::string& key, GuardHolder holder);

  // What holds the guard of `key` now; none while it is free.
  std::optional<GuardHolder> holder(const std::string& key);

  // Takes the folder writes of the guard's server whole, for the guard's
  // holder (a restore, a world import, a world deletion, a server
  // deletion), once the writes under way have ended. From the moment it is
  // asked for, no new write gets a share.
  core::Task<FolderWritesHeld> hold_folder_writes(const ServerLock& lock);

  // A share of the folder writes of `key`, taken at once; while they are
  // held whole (or waited for), the holder instead.
  std::variant<FolderWrite, GuardHolder> try_folder_write(const std::string& key);

 private:
  std::shared_ptr<detail::GuardSlot> slot(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<detail::GuardSlot>> slots_;
};

}  // namespace hq::server::backup
