#pragma once
// One backup run of a server: unless backups are off, ask a running server to
// save and hold its world, write the archive, let the server go on, apply the
// retention cap and announce the archive.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/console_commands.hpp"
#include "server/backup/server_guard.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hq::server::backup {

// How long a run waits for the server to report its save.
inline constexpr std::chrono::seconds kSaveWait{5};

struct BackupRunContext {
  std::string server_id;
  // The running server's console, or null when the server has no process.
  ConsoleCommands* console = nullptr;
  // Sends a text on the manager's events channel.
  std::function<void(std::string)> publish_event;
  std::chrono::milliseconds save_wait = kSaveWait;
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
