#pragma once
// The retention cap: once a server has more archives than `max_backups`, they
// are collapsed into one fresh base archive of the point the manifest names,
// copied from the archives of that point's chain (never from the server
// folder, which the game may be writing again by then).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/server_guard.hpp"
#include "server/backup/zip_writer.hpp"

#include <optional>

namespace hq::server::backup {

// The blocking body of `enforce_backup_cap`; the caller holds the server's
// guard. Returns the consolidated base when one was written, none when the
// archives were within the cap.
//
// Nothing is deleted unless the consolidated base was written whole, every
// entry copied into it was read through and matched its checksum and size,
// and manifest.json names it (so the next backup is a delta on it); an empty
// manifest, or an archive of the chain that cannot be read or lacks a file
// the point's list names, keeps every archive. The new base is named in a
// later second than every archive it replaces, which are deleted newest
// first; one whose deletion fails stays (and is named in a warning), and the
// others still go.
core::Result<std::optional<BackupEntry>> enforce_backup_cap_now(const BackupTarget& target,
                                                                const ZipWriteOptions& options = {});

core::Task<core::Result<std::optional<BackupEntry>>> enforce_backup_cap(const BackupTarget& target,
                                                                        const ServerLock& lock);

}  // namespace hq::server::backup
