#include "server/backup/backup_create.hpp"

#include "core/log.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/manifest_store.hpp"

#include <algorithm>

namespace hq::server::backup {

namespace fs = std::filesystem;

std::vector<std::string> changed_backup_paths(const FileMap& scan, const Manifest& manifest) {
  std::vector<std::string> changed;
  for (const auto& [path, stamp] : scan) {
    const auto known = manifest.files.find(path);
    if (known == manifest.files.end() || known->second != stamp) changed.push_back(path);
  }
  return changed;
}

std::vector<std::string> all_backup_paths(const FileMap& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& [path, stamp] : files) paths.push_back(path);
  return paths;
}

Manifest manifest_after_archive(FileMap scan, const Manifest& previous, const std::vector<std::string>& skipped) {
  Manifest next{std::move(scan)};
  for (const auto& path : skipped) {
    const auto known = previous.files.find(path);
    if (known != previous.files.end()) {
      next.files[path] = known->second;
    } else {
      next.files.erase(path);
    }
  }
  return next;
}

namespace {

// Whether the archives of the newest archive's chain hold every file the
// manifest names, so that a delta may build on them: not when its base or
// one of its deltas was deleted or moved away, nor when one of them that a
// restore of the next point would read cannot be read (one named in a later
// second than now is no part of that point). Only their directories are
// read, so archives without a list of files count alike.
bool chain_holds_manifest(const std::vector<BackupEntry>& listing, const Manifest& manifest) {
  if (listing.empty()) return false;
  const auto chain = restore_chain(listing, std::nullopt);
  if (!chain) return false;
  const auto [held, unreadable] = names_held_by(*chain);
  const TimePoint now = Clock::now();
  if (std::any_of(unreadable.begin(), unreadable.end(), [&](TimePoint taken) { return taken <= now; })) return false;
  return std::all_of(manifest.files.begin(), manifest.files.end(), [&](const auto& file) {
    return std::binary_search(held.begin(), held.end(), file.first);
  });
}

}  // namespace

core::Result<std::optional<CreatedArchive>> create_backup_archive_now(const BackupTarget& target, bool emergency,
                                                                      const ZipWriteOptions& options) {
  const auto sources = backup_sources(target.dir, target.edition);
  if (!any_source_exists(sources)) return core::Error{std::string(kNothingToBackUp)};

  const auto listing = list_backups(target.dir);
  if (!listing) return listing.error();
  // Every archive is named in a later second than the newest one listed, so
  // that a point never takes in an archive of the next one's second.
  std::optional<TimePoint> after;
  if (!listing->empty()) after = listing->back().taken_at;

  const Manifest recorded = load_manifest(target.dir);
  // Changes are told from the manifest only while the archives before hold
  // what it names; otherwise the next archive is a base of the whole world,
  // as after a lost manifest.
  const Manifest previous =
      !recorded.files.empty() && chain_holds_manifest(*listing, recorded) ? recorded : Manifest{};
  std::vector<std::string> unreadable;
  auto scan = scan_files(sources, target.dir, &unreadable);
  if (!scan) {
    // A world that cannot be read must never pass for a backup without it.
    log::get(log::kServerManager)
        .error("backup failed: a backup source cannot be read",
               {{"dir", target.dir.string()}, {"err", scan.error().message}});
    return scan.error();
  }
  const auto changed = changed_backup_paths(*scan, previous);
  // A crash always gets its own point in the history: with nothing changed
  // since the last archive, an emergency archive without entries marks that
  // the world at the crash is the one the archives before it hold.
  const bool crash_point = emergency && !previous.files.empty();
  if (changed.empty() && !crash_point) return std::optional<CreatedArchive>{};

  const BackupKind kind = previous.files.empty() ? BackupKind::base
                          : emergency            ? BackupKind::emergency
                                                 : BackupKind::delta;
  std::error_code error;
  fs::create_directories(backups_dir(target.dir), error);
  if (error) return core::Error{os_error_text(error)};

  // The archive's list names what the manifest it leaves names: the new
  // scan, with the files it could not read as the manifest keeps them.
  std::optional<Manifest> next;
  const FileListMaker list = [&](const ZipWriteReport& report) {
    next = manifest_after_archive(*scan, previous, report.skipped);
    return file_list_bytes(all_backup_paths(next->files), unreadable);
  };
  auto archive = write_archive(target.dir, kind, changed, list, options, after);
  if (!archive) return archive.error();
  if (archive->report.written.empty() && !crash_point) {
    // Every changed file vanished or could not be read: an empty archive
    // would record nothing.
    fs::remove(archive->entry.path, error);
    return std::optional<CreatedArchive>{};
  }

  if (auto saved = save_manifest(target.dir, *next); !saved) return saved.error();

  if (emergency && kind == BackupKind::base) {
    // The crash of a server never backed up before: the base holds the world
    // at the crash, and an emergency archive without entries marks it as the
    // crash's point, which a restore to before the crash looks for.
    const FileListMaker same_list = [&](const ZipWriteReport&) {
      return file_list_bytes(all_backup_paths(next->files), unreadable);
    };
    if (auto marked = write_archive(target.dir, BackupKind::emergency, {}, same_list, options,
                                    archive->entry.taken_at);
        !marked) {
      return marked.error();
    }
  }
  return std::optional<CreatedArchive>{CreatedArchive{std::move(archive->entry), archive->report.written.size()}};
}

core::Task<core::Result<std::optional<CreatedArchive>>> create_backup_archive(const BackupTarget& target,
                                                                              bool emergency, const ServerLock&) {
  const auto job = [&target, emergency] { return create_backup_archive_now(target, emergency); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
