#include "server/backup/backup_create.hpp"

#include "core/log.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_chain.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/kept_lists.hpp"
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
  Manifest next;
  next.files = std::move(scan);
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

// The archive's sources: the changed paths, each player list the game keeps
// read whole (kept_lists.hpp). One still not whole after its reads is left
// out while an earlier archive holds it, so that the manifest keeps its
// earlier record and that archive supplies it; without one, what was read is
// stored (nothing, when it could not be read). One too large to be read whole
// is stored as it is.
std::vector<ZipSource> archive_sources(const BackupTarget& target, const std::vector<std::string>& changed,
                                       const Manifest& previous) {
  std::vector<ZipSource> sources;
  sources.reserve(changed.size());
  for (const auto& path : changed) {
    ZipSource source{path, target.dir / path};
    if (is_kept_list(path, target.edition) && !too_large_to_read_whole(source.file)) {
      const bool held_before = previous.files.contains(path);
      source.whole = [file = source.file, held_before, dir = target.dir]() -> std::optional<std::string> {
        ListRead read = read_kept_list(file);
        if (read.whole) return std::move(read.bytes);
        const char* what = held_before ? "a player list was not whole at any of its reads; the backup keeps the "
                                         "copy of the archive before it"
                           : read.bytes ? "a player list was not whole at any of its reads; no earlier backup holds "
                                          "it, so it is stored as it was read"
                                        : "a player list could not be read; no earlier backup holds it, so this "
                                          "backup leaves it out";
        log::get(log::kServerManager).warn(what, {{"dir", dir.string()}, {"file", file.filename().string()}});
        if (held_before) return std::nullopt;
        return std::move(read.bytes);
      };
    }
    sources.push_back(std::move(source));
  }
  return sources;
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

  Manifest recorded = load_manifest(target.dir);
  // Changes are told from the manifest only while the archive it was written
  // with is still there and its chain whole; otherwise the next archive is a
  // base of the whole world, as after a lost manifest.
  ChainReader chains(*listing);
  const auto footing = footing_for(chains, recorded, Clock::now());
  Manifest previous;
  if (footing) previous.files = std::move(recorded.files);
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
  const ArchiveIdentity identity{new_archive_id(), kind == BackupKind::base ? std::nullopt : footing};
  const FileListMaker list = [&](const ZipWriteReport& report) {
    next = manifest_after_archive(*scan, previous, report.skipped);
    return file_list_bytes(all_backup_paths(next->files), unreadable, identity);
  };
  auto archive = write_archive(target.dir, kind, archive_sources(target, changed, previous), list, options, after);
  if (!archive) return archive.error();
  if (archive->report.written.empty() && !crash_point) {
    // Every changed file vanished or could not be read: an empty archive
    // would record nothing.
    fs::remove(archive->entry.path, error);
    return std::optional<CreatedArchive>{};
  }

  next->archive = ArchiveLink{archive->entry.filename, identity.id};
  if (emergency && kind == BackupKind::base) {
    // The crash of a server never backed up before: the base holds the world
    // at the crash, and an emergency archive without entries marks it as the
    // crash's point, which a restore to before the crash looks for. The
    // manifest names the mark, so the next archive builds on it.
    const ArchiveIdentity mark{new_archive_id(), next->archive};
    const FileListMaker same_list = [&](const ZipWriteReport&) {
      return file_list_bytes(all_backup_paths(next->files), unreadable, mark);
    };
    auto marked = write_archive(target.dir, BackupKind::emergency, std::vector<std::string>{}, same_list, options,
                                archive->entry.taken_at);
    if (!marked) return marked.error();
    next->archive = ArchiveLink{marked->entry.filename, mark.id};
  }
  if (auto saved = save_manifest(target.dir, *next); !saved) return saved.error();
  return std::optional<CreatedArchive>{CreatedArchive{std::move(archive->entry), archive->report.written.size()}};
}

core::Task<core::Result<std::optional<CreatedArchive>>> create_backup_archive(
    const BackupTarget& target, bool emergency, const ServerLock&, const std::function<bool()>& cancelled) {
  const auto job = [&target, emergency, &cancelled] {
    ZipWriteOptions options;
    options.cancelled = cancelled;
    return create_backup_archive_now(target, emergency, options);
  };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
