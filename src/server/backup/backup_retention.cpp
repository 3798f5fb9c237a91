#include "server/backup/backup_retention.hpp"

#include "core/log.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/manifest_store.hpp"

namespace hq::server::backup {

namespace fs = std::filesystem;

core::Result<std::optional<BackupEntry>> enforce_backup_cap_now(const BackupTarget& target,
                                                                const ZipWriteOptions& options) {
  auto listed = list_backups(target.dir);
  if (!listed) return listed.error();
  if (listed->size() <= target.max_backups) return std::optional<BackupEntry>{};

  const Manifest manifest = load_manifest(target.dir);
  if (manifest.files.empty()) {
    return core::Error{"the backup manifest is empty or unreadable, so the older archives were kept"};
  }
  // Named after every archive it replaces, so that one of them left behind
  // (a deletion cut off or failed) never sorts after it into its chain.
  auto paths = all_backup_paths(manifest.files);
  auto base = write_archive(target.dir, BackupKind::base, paths, list_of(paths), options, listed->back().taken_at);
  if (!base) return base.error();
  if (!base->report.skipped.empty()) {
    std::error_code ignored;
    fs::remove(base->entry.path, ignored);
    return core::Error{"could not consolidate the backups: " + std::to_string(base->report.skipped.size()) +
                       " files could not be read (first: " + base->report.skipped.front() +
                       "), so the older archives were kept"};
  }
  // Newest first and the oldest base last: whatever a kill leaves is the
  // oldest part of the history, every point of which still has its base and
  // its deltas. One that cannot be deleted stays beside the new base, and
  // the others still go.
  for (auto entry = listed->rbegin(); entry != listed->rend(); ++entry) {
    if (entry->path == base->entry.path) continue;
    std::error_code error;
    fs::remove(entry->path, error);
    if (error) {
      log::get(log::kServerManager)
          .warn("a backup archive could not be deleted after consolidation; it stays beside the new base",
                {{"archive", entry->filename}, {"dir", target.dir.string()}, {"err", os_error_text(error)}});
    }
  }
  return std::optional<BackupEntry>{std::move(base->entry)};
}

core::Task<core::Result<std::optional<BackupEntry>>> enforce_backup_cap(const BackupTarget& target,
                                                                        const ServerLock&) {
  const auto job = [&target] { return enforce_backup_cap_now(target); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
