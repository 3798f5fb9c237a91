#pragma once
// The folder of a server being created, made and removed so that a kill at
// any step leaves nothing that the next start does not remove: until
// registry.json holds the new server, its folder is either under a reserved
// name of the creating kind (which every start sweeps) or marked inside as
// an unfinished creation (which a start removes, unfinished_work.hpp). What
// the creation wrote is on disk before registry.json names the server.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>

namespace hq::server::registry {

// Makes the server folder `folder` (its parent, the servers folder, with it):
// first under a reserved name of the creating kind beside it, its mark made
// inside and that folder synced, then renamed to `folder` and the servers
// folder synced. The system's text on failure, with nothing left but what a
// start sweeps.
core::Status make_creation_folder(const std::filesystem::path& folder);

// Removes the folder of a creation that did not finish: renamed to a
// reserved name of the creating kind first (and the servers folder synced),
// so that a removal cut off half-way is finished by the next start's sweep,
// then removed with nothing on another mount entered. A folder with another
// file system mounted inside is emptied where it lies, but for that mount.
// A folder that is not there is no failure.
core::Status remove_creation_folder(const std::filesystem::path& folder);

// Puts what a creation wrote into `folder` on disk: the software, the
// archive it unpacked, eula.txt and server.properties (one flush of their
// file system, then of the folder), before registry.json is saved.
core::Task<core::Status> sync_creation(std::filesystem::path folder);

}  // namespace hq::server::registry
