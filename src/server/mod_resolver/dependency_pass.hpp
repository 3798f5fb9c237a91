#pragma once
// The pass before a Fabric or Forge server starts: the enabled .jar files of
// its mods folder are identified on Modrinth in one look-up, and for every
// project that an identified mod requires and none of them is, the first
// version for the server's loader and game version is downloaded into the
// folder. A project whose mod ids a jar of the folder already declares in
// its own metadata (mod_ids.hpp: a jar Modrinth does not know, uploaded or
// built by hand) is provided by that jar: its download is not written, and
// the pass remembers so, by the server, the project and that jar's name and
// digest, to download nothing for it at later starts while the jar stays.
// It never fails and never replaces a file; every Modrinth call has the
// client's time limits, and a stop ends the pass as a whole, so the start
// always goes on. Its files are put in place by the holder of the folder's
// turn.

#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/backup/work_journal.hpp"
#include "server/model/server_instance.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

namespace hq::server::mod_resolver {

// What the passes of one run of the program learnt: the projects a jar of a
// server's mods folder provides, by that jar's name and SHA-1.
class ProvidedProjects {
 public:
  struct Jar {
    std::string name;  // its bytes as the folder holds them
    std::string sha1;
  };
  std::optional<Jar> provider(const ServerId& server, const std::string& project) const;
  void remember(const ServerId& server, const std::string& project, Jar jar);

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string>, Jar> providers_;
};

// The names of the files written, in order; empty for other loaders, for a
// missing mods folder (which is not created) and whenever nothing was needed
// or could be fetched. A stop requested on `stop` ends the request under way
// at once and the pass with what it has written so far. A download into a
// mods folder that is a link is recorded in `journal`, the server's, which
// the caller holds until the pass is over. What the pass learns of provided
// projects goes into `learnt` when given.
core::Task<std::vector<std::string>> install_missing_dependencies(const modrinth::ModrinthClient& client,
                                                                  ServerInstance server, backup::WorkJournal& journal,
                                                                  std::stop_token stop = {},
                                                                  ProvidedProjects* learnt = nullptr);

}  // namespace hq::server::mod_resolver
