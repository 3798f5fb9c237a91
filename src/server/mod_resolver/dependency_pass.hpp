#pragma once
// The pass before a Fabric or Forge server starts: the enabled .jar files of
// its mods folder are identified on Modrinth in one look-up, and for every
// project that an identified mod requires and none of them is, the first
// version for the server's loader and game version is downloaded into the
// folder. It never fails and never replaces a file; every Modrinth call has
// the client's time limits, and a stop ends the pass as a whole, so the start
// always goes on.

#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/backup/work_journal.hpp"
#include "server/model/server_instance.hpp"

#include <stop_token>
#include <string>
#include <vector>

namespace hq::server::mod_resolver {

// The names of the files written, in order; empty for other loaders, for a
// missing mods folder (which is not created) and whenever nothing was needed
// or could be fetched. A stop requested on `stop` ends the request under way
// at once and the pass with what it has written so far. A download into a
// mods folder that is a link is recorded in `journal`, the server's, which
// the caller holds until the pass is over.
core::Task<std::vector<std::string>> install_missing_dependencies(const modrinth::ModrinthClient& client,
                                                                  ServerInstance server, backup::WorkJournal& journal,
                                                                  std::stop_token stop = {});

}  // namespace hq::server::mod_resolver
