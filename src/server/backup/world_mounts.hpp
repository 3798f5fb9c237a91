#pragma once
// Another file system mounted inside a folder that a change the user asked
// for would set aside or remove (a data pack folder bound from a folder that
// other servers share, a tmpfs): the change would take that file system's
// files along or leave it behind, so it is refused up front with a sentence
// that names the mount, and nothing is changed. A folder that is itself a
// mount point is not refused here.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"

#include <filesystem>
#include <string_view>

namespace hq::server::backup {

// "world/datapacks is another file system mounted inside the world; unmount
// it first (nothing was changed)": `mount` as a path relative to the server
// folder, `inside` what holds it ("the world", a folder's path); both as a
// sentence shows a name (platform::shown_name: bytes that are not UTF-8 as
// "\xNN").
core::Error mounted_inside(const std::filesystem::path& mount, std::string_view inside);

// Refuses with `mounted_inside` when a file system is mounted strictly inside
// one of the world folders of `server_dir`. With `through_links`, a world
// folder that is a link is looked into at its target (an import and a
// restore set the target aside); without, a link is passed over (deleting
// the world removes only the link).
core::Status refuse_mounts_inside_world(const std::filesystem::path& server_dir, BackupEdition edition,
                                        bool through_links);

}  // namespace hq::server::backup
