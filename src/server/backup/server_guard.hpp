#pragma once
// One guard per server so that a backup run, an emergency archive, a restore
// and a start of the same server never interleave. Holders queue in order.
// The operations that change a server's backups take a `ServerLock` to show
// that the caller holds it.

#include "core/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hq::server::backup {

class ServerGuards;

class ServerLock {
 public:
  ServerLock(ServerLock&& other) noexcept = default;
  ServerLock& operator=(ServerLock&& other) noexcept;
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  ~ServerLock();

  const std::string& key() const noexcept { return key_; }

 private:
  friend class ServerGuards;
  struct Slot;
  ServerLock(std::string key, std::shared_ptr<Slot> slot) : key_(std::move(key)), slot_(std::move(slot)) {}
  void release() noexcept;

  std::string key_;
  std::shared_ptr<Slot> slot_;
};

class ServerGuards {
 public:
  // Waits until no one else holds the guard of `key` (the server id) and
  // takes it; released when the lock is destroyed.
  core::Task<ServerLock> acquire(std::string key);

  // Takes the guard at once when it is free.
  std::optional<ServerLock> try_acquire(const std::string& key);

 private:
  std::shared_ptr<ServerLock::Slot> slot(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ServerLock::Slot>> slots_;
};

}  // namespace hq::server::backup
