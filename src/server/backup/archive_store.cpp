/*
 * Writes a backup archive under a reserved temporary name in the server's backups folder, then
 * publishes it by renaming it to a name built from its kind and the current second, and lists the
 * archives found there. Both write_archive overloads and write_copied_archive stamp the options
 * with the current time and pass the entries, with a closing file-list entry, to write_zip. They
 * then share publish, which removes the temporary file when the rename fails. When the rename
 * reports the name taken, or the clock still shows the second of `after`, publish sleeps to the
 * next whole second and tries again.
 */
#include "server/backup/archive_store.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/file_list.hpp"

#include <algorithm>
#include <random>
#include <thread>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

// A name of the reserved backup-part kind, which the listing does not take for an archive.
fs::path temporary_archive_path(const fs::path& backups) {
  return backups / core::reserved::make(core::reserved::kind::kBackupPart, ".zip");
}

// Sleeps to the next whole second: at 12.300 s it floors to 12 s, aims at 13 s and sleeps 0.7 s,
// so the next archive_name call sees a new second.
void sleep_to_next_second() {
  const auto now = Clock::now();
  const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds{1};
  std::this_thread::sleep_for(next - now);
}

// A size that cannot be read becomes 0 instead of failing a publication that already happened.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

// The report is ignored, so the list names every given file even when some could not be read; the
// empty second argument lists no unreadable folder.
FileListMaker list_of(std::vector<std::string> files) {
  return [files = std::move(files)](const ZipWriteReport&) { return file_list_bytes(files, {}); };
}

namespace {

// Publishes the finished archive `temporary` under a free name of `kind`.
core::Result<PublishedArchive> publish(const fs::path& temporary, BackupKind kind, ZipWriteReport report,
                                       std::optional<TimePoint> after) {
  const fs::path backups = temporary.parent_path();
  const auto second_of = [](TimePoint time) { return std::chrono::floor<std::chrono::seconds>(time); };
  for (;;) {
    const TimePoint now = Clock::now();
    // Within the second of `after` the new name could not sort after that archive's, so it waits.
    if (after && second_of(now) == second_of(*after)) {
      sleep_to_next_second();
      continue;
    }
    const std::string name = archive_name(kind, now);
    const fs::path target = backups / name;
    auto published = rename_no_replace(temporary, target);
    // A failed rename, as opposed to a taken name, removes the temporary file and passes the error
    // on.
    if (!published) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return published.error();
    }
    // True: the file now has the free name; the folder is synced, and `now`, the second in the
    // name, becomes taken_at.
    if (*published) {
      sync_directory(backups);
      PublishedArchive result;
      result.entry = BackupEntry{name, kind, now, file_size_or_zero(target), target};
      result.report = std::move(report);
      return result;
    }
    // False: this second's name is already taken, so the next second is tried.
    sleep_to_next_second();
  }
}

}  // namespace

core::Result<PublishedArchive> write_archive(const fs::path& server_dir, BackupKind kind,
                                             const std::vector<std::string>& paths, const FileListMaker& list,
                                             ZipWriteOptions options, std::optional<TimePoint> after) {
  std::vector<ZipSource> sources;
  sources.reserve(paths.size());
  // Each path is both the entry's name and, joined to server_dir, the file read for it.
  for (const auto& path : paths) sources.push_back(ZipSource{path, server_dir / path});
  return write_archive(server_dir, kind, sources, list, std::move(options), after);
}

core::Result<PublishedArchive> write_archive(const fs::path& server_dir, BackupKind kind,
                                             const std::vector<ZipSource>& sources, const FileListMaker& list,
                                             ZipWriteOptions options, std::optional<TimePoint> after) {
  const fs::path temporary = temporary_archive_path(backups_dir(server_dir));
  options.modified = Clock::now();
  // The list of files is written last, as a closing entry, so its maker sees the report of every
  // file before it.
  auto report = write_zip(temporary, sources, options, ClosingEntry{std::string(kFileListEntry), list});
  if (!report) return report.error();
  // Checked after write_zip returns, so a cancellation during the last file still discards the
  // archive instead of publishing it.
  if (options.cancelled && options.cancelled()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return core::Error{std::string(kArchiveCancelled)};
  }
  return publish(temporary, kind, std::move(*report), after);
}

core::Result<PublishedArchive> write_copied_archive(const fs::path& server_dir, BackupKind kind,
                                                    const std::vector<CopiedEntry>& entries, const FileListMaker& list,
                                                    ZipWriteOptions options, std::optional<TimePoint> after) {
  const fs::path temporary = temporary_archive_path(backups_dir(server_dir));
  options.modified = Clock::now();
  auto report = write_zip(temporary, entries, options, ClosingEntry{std::string(kFileListEntry), list});
  // Unlike write_archive, no cancellation check comes between writing and publishing here.
  if (!report) return report.error();
  return publish(temporary, kind, std::move(*report), after);
}

core::Result<std::vector<BackupEntry>> list_backups(const fs::path& server_dir) {
  std::vector<BackupEntry> entries;
  std::error_code error;
  fs::directory_iterator it(backups_dir(server_dir), error);
  // Any failure to open the folder, a missing one included, gives an empty listing rather than an
  // error.
  if (error) return entries;
  // increment(error) reports a failed step through `error` instead of throwing; the check at the
  // top of each pass turns it into a failure.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return core::Error{os_error_text(error)};
    const std::string filename = it->path().filename().string();
    const auto parsed = parse_archive_name(filename);
    if (!parsed) continue;
    // Only regular files are archives (a link to one among them): a folder,
    // a FIFO or a link to nothing under an archive's name is left alone.
    std::error_code status_error;
    // status follows links, so a link to a regular file is listed and a link to nothing fails this
    // test.
    if (!fs::is_regular_file(it->status(status_error))) continue;
    std::error_code size_error;
    const auto size = it->file_size(size_error);
    entries.push_back(BackupEntry{filename, parsed->kind, parsed->taken_at, size_error ? 0 : size, it->path()});
  }
  // A failed step that also ended the loop is caught here.
  if (error) return core::Error{os_error_text(error)};
  // Ties in taken_at fall to the kind's enumeration order, then to the filename, so every listing
  // has the same order.
  std::sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.taken_at != b.taken_at) return a.taken_at < b.taken_at;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.filename < b.filename;
  });
  return entries;
}

}  // namespace hq::server::backup
