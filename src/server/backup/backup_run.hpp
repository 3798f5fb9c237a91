#pragma once
// One backup run of a server: unless backups are off, ask a running server to
// save and hold its world, write the archive, let the server go on, apply the
// retention cap and announce the archive. And the readers of each server's
// world while its game runs.

#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/console_commands.hpp"
#include "server/backup/server_guard.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

// How long a run waits for the server to report its save.
inline constexpr std::chrono::seconds kSaveWait{5};

// The scheduled backups and world exports that read a server's world while
// its game runs: each from the command that holds the game's saves
// ("save-off", Bedrock's "save hold") until the one that lets them go
// ("save-on", "save resume") has been sent. The game still saves at "stop"
// and at "save-all" with saving off, so a stop of the server first lets each
// reading end (a backup cancelled, an export waited for), and while it is
// under way no reading begins. Keyed by server id; its mutex is a leaf (held
// for a moment, never across an await).
class WorldReaders {
 public:
  enum class Kind { scheduled_backup, world_export };

  // One reading as its reader and the stops that wait for it see it.
  class Shared {
   public:
    explicit Shared(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool cancelled() const noexcept { return cancelled_.load(); }
    void cancel() noexcept { cancelled_.store(true); }
    // Waits until the reading has ended.
    core::Task<void> ended();

   private:
    friend class WorldReaders;
    Kind kind_;
    std::atomic<bool> cancelled_{false};
    core::RwLock ended_;
    core::WriteGuard reading_;  // of ended_, until the reading ends
  };

  // A reading under way; it ends with end() or when it goes. A scheduled
  // backup's reading that was cancelled before its archive was made says on
  // the manager's log, as it ends, that the backup was dropped, also when its
  // task is aborted.
  class [[nodiscard]] Reading {
   public:
    Reading(Reading&& other) noexcept;
    Reading& operator=(Reading&& other) noexcept;
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { end(); }

    bool cancelled() const noexcept { return shared_->cancelled(); }
    // The same question for the blocking work that reads the world.
    std::function<bool()> cancel_check() const;
    // The reader's archive was made, or nothing was to be made: a cancel
    // from now on drops nothing.
    void made() noexcept { made_ = true; }
    void end() noexcept;

   private:
    friend class WorldReaders;
    Reading(WorldReaders& readers, std::string key, std::shared_ptr<Shared> shared)
        : readers_(&readers), key_(std::move(key)), shared_(std::move(shared)) {}
    WorldReaders* readers_;
    std::string key_;
    std::shared_ptr<Shared> shared_;
    bool made_ = false;
  };

  // A stop of the server under way: the readings it found, and while it
  // lives no reading of the server begins.
  class [[nodiscard]] StopHold {
   public:
    StopHold(StopHold&& other) noexcept;
    StopHold& operator=(StopHold&&) = delete;
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
    ~StopHold() { release(); }

    const std::vector<std::shared_ptr<Shared>>& readings() const noexcept { return readings_; }
    void release() noexcept;

   private:
    friend class WorldReaders;
    StopHold(WorldReaders& readers, std::string key, std::vector<std::shared_ptr<Shared>> readings)
        : readers_(&readers), key_(std::move(key)), readings_(std::move(readings)) {}
    WorldReaders* readers_;
    std::string key_;
    std::vector<std::shared_ptr<Shared>> readings_;
  };

  // Begins a reading of the world of `key` (the server id); none while a
  // stop of the server is under way.
  std::optional<Reading> begin(const std::string& key, Kind kind);
  // The readings of the world of `key` under way, for a stop of it.
  StopHold hold_for_stop(const std::string& key);
  // Whether a reading of the world of `key` is under way.
  bool reading(const std::string& key);
  // Cancels the readings of `kind` under way (the end of a run).
  void cancel(const std::string& key, Kind kind);

 private:
  struct Server {
    std::vector<std::shared_ptr<Shared>> readings;
    std::size_t stops = 0;
  };
  void end_reading(const std::string& key, const Shared* shared) noexcept;
  void end_stop(const std::string& key) noexcept;
  // With mutex_ held: drops the entry of `key` once nothing is under way.
  void forget_if_idle(std::map<std::string, Server>::iterator at) noexcept;

  std::mutex mutex_;
  std::map<std::string, Server> servers_;
};

struct BackupRunContext {
  std::string server_id;
  // The running server's console, or null when the server has no process.
  ConsoleCommands* console = nullptr;
  // Sends a text on the manager's events channel.
  std::function<void(std::string)> publish_event;
  std::chrono::milliseconds save_wait = kSaveWait;
  // With a console, the run's reading of the world: its cancel is asked
  // after each file the archive has read and before it is published, and it
  // ends once the server may save again. A run cancelled so makes no
  // archive.
  WorldReaders::Reading* reading = nullptr;
};

// Asks a running server to write its world out and hold further writes
// ("save-off" and "save-all flush", or Bedrock's "save hold" and "save
// query"), waiting up to `wait` for it to report the save done.
core::Task<void> hold_world(const BackupTarget& target, ConsoleCommands& console, std::chrono::milliseconds wait);
// Lets the server write its world again ("save-on" or "save resume").
core::Task<void> release_world(const BackupTarget& target, ConsoleCommands& console);

// The "backup_completed" event: compact JSON with its keys in alphabetical
// order.
std::string backup_completed_event(const std::string& server_id, const CreatedArchive& archive);

// The run. Its result is the archive made (after a consolidation, the
// consolidated base, so that it names a file that exists), or none when
// backups are off or nothing changed. The caller holds the server's guard.
core::Task<core::Result<std::optional<CreatedArchive>>> run_backup(const BackupTarget& target,
                                                                   const BackupRunContext& context,
                                                                   const ServerLock& lock);

}  // namespace hq::server::backup
