#pragma once
// The archives of a server's backups folder: writing one under a temporary
// name and publishing it under a free name, and listing them.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/zip_writer.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

struct PublishedArchive {
  BackupEntry entry;
  ZipWriteReport report;
};

// The bytes of an archive's list of files (file_list.hpp), made once its own
// files are written: `report.skipped` names those that could not be read.
using FileListMaker = std::function<std::string(const ZipWriteReport& report)>;

// A list of `files` and no unreadable folder, whatever was written.
FileListMaker list_of(std::vector<std::string> files);

// Writes the files named by `paths` (relative to the server folder) into a new
// archive of `kind` in the backups folder, which must exist, and ends it with
// the list of files that `list` makes. The archive is
// written under a temporary name that the listing ignores and renamed when it
// is complete. Its name carries the UTC second at which it is published; an
// existing archive is never replaced: when the name is taken, the archive
// waits for the next second. With `after`, it also waits while the clock
// still shows the second of `after`, so that its name is later than that of
// an archive taken then. `taken_at` is the time of publication. An archive
// whose `options.cancelled` answers true after its last file, or just before
// it is published, is removed and fails with kArchiveCancelled.
core::Result<PublishedArchive> write_archive(const std::filesystem::path& server_dir, BackupKind kind,
                                             const std::vector<std::string>& paths, const FileListMaker& list,
                                             ZipWriteOptions options = {},
                                             std::optional<TimePoint> after = std::nullopt);

// The same with each entry's source given (ZipSource: its name, its file,
// and a reader of its own where it has one).
core::Result<PublishedArchive> write_archive(const std::filesystem::path& server_dir, BackupKind kind,
                                             const std::vector<ZipSource>& sources, const FileListMaker& list,
                                             ZipWriteOptions options = {},
                                             std::optional<TimePoint> after = std::nullopt);

// The same for an archive of entries copied from other archives as they are
// stored there.
core::Result<PublishedArchive> write_copied_archive(const std::filesystem::path& server_dir, BackupKind kind,
                                                    const std::vector<CopiedEntry>& entries, const FileListMaker& list,
                                                    ZipWriteOptions options = {},
                                                    std::optional<TimePoint> after = std::nullopt);

// The archives of the backups folder in ascending `taken_at` order; at equal
// times base archives come first, then by name. Only regular files (links
// followed) are archives: anything else of an archive's name is not listed.
// A missing backups folder lists as empty; a failure while reading its
// entries fails the listing.
core::Result<std::vector<BackupEntry>> list_backups(const std::filesystem::path& server_dir);

}  // namespace hq::server::backup
