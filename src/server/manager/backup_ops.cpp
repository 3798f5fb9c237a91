// The manager's side of the backups tab: listing a server's archives and
// rolling a stopped server's world back to them.
//
// A restore holds the server's guard from before its running test to its end,
// so a backup run, an emergency archive or a start of the same server waits
// for it. A start holds the guard from its claim until its process is in the
// table, so a restore refuses at once a server that is starting or
// restarting, and, once it holds the guard, one that has a process.

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/manager/manager.hpp"

#include <algorithm>
#include <string_view>

namespace hq::server {

namespace {

constexpr std::string_view kNoSuchServer = "no such server";
constexpr std::string_view kStopBeforeRestore = "stop the server before restoring a backup";
constexpr std::string_view kNoEmergencyBackup = "no emergency backup is available for this server";

bool launching(ServerStatus status) {
  return status == ServerStatus::starting || status == ServerStatus::restarting;
}

backup::BackupTarget backup_target(const ServerInstance& server) {
  backup::BackupTarget target;
  target.dir = server.dir;
  target.edition =
      server.config.edition == Edition::bedrock ? backup::BackupEdition::bedrock : backup::BackupEdition::java;
  target.backup_enabled = server.config.backup_enabled;
  target.max_backups = server.config.max_backups;
  return target;
}

BackupKind listed_kind(backup::BackupKind kind) {
  switch (kind) {
    case backup::BackupKind::base:
      return BackupKind::base;
    case backup::BackupKind::delta:
      return BackupKind::delta;
    case backup::BackupKind::emergency:
      return BackupKind::emergency;
  }
  return BackupKind::base;
}

BackupEntry listed_entry(const backup::BackupEntry& entry) {
  return BackupEntry{entry.filename, listed_kind(entry.kind), codec::Timestamp(entry.taken_at), entry.size_bytes};
}

// The running test of a restore: a start or restart under way refuses it
// before it waits for the guard, a process once it holds the guard.
core::Task<bool> being_started(ServerManager& manager, ServerId id) {
  const auto server = co_await manager.get(id);
  co_return server && launching(server->status);
}

core::Task<core::Result<std::vector<backup::BackupEntry>>> read_listing(const std::filesystem::path& dir) {
  const auto job = [&dir] { return backup::list_backups(dir); };
  co_return co_await backup::run_blocking(job);
}

}  // namespace

core::Task<core::Result<std::vector<BackupEntry>>> ServerManager::list_backups(ServerId id) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  auto listing = co_await read_listing(server->dir);
  if (!listing) co_return listing.error();
  std::vector<BackupEntry> entries;
  entries.reserve(listing->size());
  std::transform(listing->begin(), listing->end(), std::back_inserter(entries), listed_entry);
  co_return entries;
}

core::Task<core::Result<std::uint64_t>> ServerManager::restore_backup(ServerId id,
                                                                      std::optional<codec::Timestamp> up_to) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const backup::BackupTarget target = backup_target(*server);

  if (co_await being_started(*this, id)) co_return core::Error(std::string(kStopBeforeRestore));
  std::string key = id.to_string();
  const auto lock = co_await guards_.acquire(std::move(key), backup::GuardHolder::restore);
  const auto writes = co_await guards_.hold_folder_writes(lock);
  if (co_await processes_.is_running(id)) co_return core::Error(std::string(kStopBeforeRestore));
  std::optional<backup::TimePoint> until;
  if (up_to) until = up_to->time();
  const auto journal = this->journal(*server);
  co_return co_await backup::restore_backup(target, until, *journal, lock);
}

core::Task<core::Result<std::uint64_t>> ServerManager::restore_emergency_backup(ServerId id) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const backup::BackupTarget target = backup_target(*server);

  if (co_await being_started(*this, id)) co_return core::Error(std::string(kStopBeforeRestore));
  std::string key = id.to_string();
  const auto lock = co_await guards_.acquire(std::move(key), backup::GuardHolder::restore);
  const auto writes = co_await guards_.hold_folder_writes(lock);
  if (co_await processes_.is_running(id)) co_return core::Error(std::string(kStopBeforeRestore));
  const auto listing = co_await read_listing(target.dir);
  if (!listing) co_return listing.error();
  const auto newest = std::find_if(listing->rbegin(), listing->rend(), [](const backup::BackupEntry& entry) {
    return entry.kind == backup::BackupKind::emergency;
  });
  if (newest == listing->rend()) co_return core::Error(std::string(kNoEmergencyBackup));
  const std::optional<backup::TimePoint> until = newest->taken_at;
  const auto journal = this->journal(*server);
  co_return co_await backup::restore_backup(target, until, *journal, lock);
}

}  // namespace hq::server
