#pragma once
// Making one base, delta or emergency archive of a server folder: scan the
// backup sources, compare with the manifest, archive the changed files and
// record the new scan.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/server_guard.hpp"
#include "server/backup/zip_writer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kNothingToBackUp = "nothing to back up yet — no world directory";

// The scan's paths that the manifest lacks or records with another time or
// size (every path when the manifest is empty), in path order.
std::vector<std::string> changed_backup_paths(const FileMap& scan, const Manifest& manifest);

// Every path of the map, in path order.
std::vector<std::string> all_backup_paths(const FileMap& files);

// The manifest recorded after an archive: the new scan, except that a file the
// archive had to skip keeps the record of the last archive that held it (or
// none), so the next run finds it changed again.
Manifest manifest_after_archive(FileMap scan, const Manifest& previous, const std::vector<std::string>& skipped);

// The blocking body of `create_backup_archive`; the caller holds the server's
// guard. None when nothing changed (and then nothing on disk is touched),
// except for an emergency archive after earlier ones: a crash always gets an
// archive, without entries when nothing changed, so that restoring up to it
// gives the world as it was at the crash.
//
// A delta (or emergency archive) is made only on the archive the manifest
// names, while it is there, carries the manifest's id and its chain is whole
// (`footing_for`, backup_chain.hpp); its list links to that archive.
// Otherwise, as without a manifest, the archive is a base of the whole world
// (and a crash gets its mark after it, linked to the base). The manifest is
// saved last, naming the archive it was written with. Every archive is named in a later second than the
// newest one listed when it is made, unless that one is named later than the
// clock shows.
//
// A changed file that cannot be read is left out of the archive and out of the
// new manifest, so the next archive tries it again; it is not counted in
// `files_changed`, which is the number of files the archive holds. A file the
// manifest knew that could not be read keeps its old manifest record.
//
// A player list the game keeps (kept_lists.hpp) is read whole, up to four
// times 200 ms apart, and stored only as one complete JSON array; still not
// whole, it counts as a file that could not be read while the manifest knew
// it (an earlier archive of the chain holds it), and is stored as read
// otherwise (both logged).
core::Result<std::optional<CreatedArchive>> create_backup_archive_now(const BackupTarget& target, bool emergency,
                                                                      const ZipWriteOptions& options = {});

// Awaits the creation on the blocking pool. With `cancelled`, the archive
// asks it after each file it has read and before it is published
// (ZipWriteOptions::cancelled).
core::Task<core::Result<std::optional<CreatedArchive>>> create_backup_archive(
    const BackupTarget& target, bool emergency, const ServerLock& lock,
    const std::function<bool()>& cancelled = {});

// Runs a blocking function returning a Result on the blocking pool; an
// exception it throws becomes the error.
// (The value travels in an optional because the pool's hand-over needs a
// default-constructible type, which Result is not. The function is taken and
// handed on as a named object: g++ 12 destroys a temporary with non-trivial
// members twice when it is passed by value to a coroutine.)
template <class F>
auto run_blocking(const F& fn) -> core::Task<std::invoke_result_t<const F&>> {
  using R = std::invoke_result_t<const F&>;
  try {
    const auto job = [&fn] { return std::optional<R>(fn()); };
    std::optional<R> result = co_await core::spawn_blocking(job);
    co_return std::move(*result);
  } catch (const std::exception& failure) {
    co_return R{core::Error{failure.what()}};
  }
}

}  // namespace hq::server::backup
