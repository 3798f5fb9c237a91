#pragma once
// Rolling a server's world back to what its archives record at a chosen time.
//
// The point is the newest archive taken no later than `up_to`, and its chain
// the archives it builds on (backup_chain.hpp); a point without a base, or
// one an archive of whose chain is missing or damaged, is refused. The chain is extracted into a staging folder inside the server
// folder, and what the chosen point's list of files (file_list.hpp) does not
// name is removed from it again; only when every archive applied are the
// current world folders moved into a pre-restore folder of the restore's own
// ("pre-restore-{stamp}", with a number after it when that name is taken) and
// the restored ones moved in. A failed restore, the swap included, leaves the
// server folder as it was. Only world folders and player lists are restored:
// an archive holding anything else is refused before anything moves.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_chain.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/server_guard.hpp"
#include "server/backup/work_journal.hpp"

#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

// The blocking body of `restore_backup`; returns the number of archives
// applied. The caller holds the server's guard and has made sure the server
// is not running. The swap, and what the restore makes beside a linked
// world's target, go into the server's `journal` first.
core::Result<std::uint64_t> restore_backup_now(const BackupTarget& target, std::optional<TimePoint> up_to,
                                              WorkJournal& journal);

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       WorkJournal& journal, const ServerLock& lock);

}  // namespace hq::server::backup
