#pragma once
// Rolling a server's world back to what its archives record at a chosen time.
//
// The chain is the newest base taken no later than `up_to` and the delta and
// emergency archives after it up to `up_to`; without such a base the restore
// is refused. The chain is extracted into a staging folder inside the server
// folder, and what the chosen point's list of files (file_list.hpp) does not
// name is removed from it again; only when every archive applied are the
// current world folders moved into a pre-restore folder of the restore's own
// ("pre-restore-{stamp}", with a number after it when that name is taken) and
// the restored ones moved in. A failed restore, the swap included, leaves the
// server folder as it was. Only world folders and player lists are restored:
// an archive holding anything else is refused before anything moves.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/server_guard.hpp"
#include "server/backup/work_journal.hpp"

#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kNoBaseBackup = "no base backup exists yet for this server";

// The refusal of a point whose base is gone: `point` is the time of the
// newest archive up to the time asked for (that time itself when there is
// none).
std::string base_gone_text(TimePoint point);

// The refusal of a point whose list of files names a file that no archive of
// its chain holds: one of them was moved away or put there by hand.
std::string chain_broken_text(TimePoint point);

// The names of the entries that the archives of `chain` hold together, as
// their central directories store them, sorted and each once; an archive that
// cannot be read adds none, and its time is kept.
struct HeldNames {
  std::vector<std::string> names;
  std::vector<TimePoint> unreadable_taken_at;
};
HeldNames names_held_by(const std::vector<BackupEntry>& chain);

// The archives to apply, oldest first, from a listing in ascending order.
// `kNoBaseBackup` when the listing holds no base archive, `base_gone_text`
// when it holds none at or before `up_to`.
core::Result<std::vector<BackupEntry>> restore_chain(const std::vector<BackupEntry>& listing,
                                                     std::optional<TimePoint> up_to);

// The blocking body of `restore_backup`; returns the number of archives
// applied. The caller holds the server's guard and has made sure the server
// is not running. The swap, and what the restore makes beside a linked
// world's target, go into the server's `journal` first.
core::Result<std::uint64_t> restore_backup_now(const BackupTarget& target, std::optional<TimePoint> up_to,
                                              WorkJournal& journal);

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       WorkJournal& journal, const ServerLock& lock);

}  // namespace hq::server::backup
