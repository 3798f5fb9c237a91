#pragma once
// Installing one Modrinth version into a server folder with the versions it
// requires. Every file goes into the folder of the requested project type;
// each version id is fetched at most once and at most one version of each
// project is handled, so dependency cycles end. The projects whose ".jar"
// files a mods or plugins folder holds (identified on Modrinth by digest)
// count as handled from the start, all but the requested version's own: a
// dependency on one of them is listed under the name of its file there and
// not downloaded. The requested version's file, when present under its name,
// counts as installed only when its bytes match the digests the version
// lists; a different file or a folder of that name refuses the install. A
// dependency's name that is taken counts as installed, whatever holds it.
// Nothing is downloaded for a file that counts as installed, and its
// dependencies are not followed. A dependency whose downloaded jar declares
// a mod id that a jar of the mods folder declares too (mod_ids.hpp) is
// provided by that jar: it is listed under that jar's name, not written,
// and its dependencies are not followed.
// Downloads are checked against their digests and written under a temporary
// name that only goes into place when whole and when nothing took the name
// (recorded in the server's journal when the folder is a link).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/backup/work_journal.hpp"
#include "server/model/server_instance.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::mod_resolver {

inline constexpr std::string_view kModpackRefused =
    "Modpack installation isn't supported yet \xE2\x80\x94 install its individual mods instead";

// What an install did: the names written or found present, the requested
// version's file first, then its dependencies depth first; and, when a
// required dependency given by its project could not be installed (its
// version list failed or was empty), the sentence that says so:
// "{file} was installed, but its required dependency {title} was not:
// {reason}", one such clause for each, joined with "; ", and for a Fabric or
// Forge mod "; the next start of the server tries again" after them.
struct InstallOutcome {
  std::vector<std::string> installed;
  std::optional<std::string> message;
};

// Whatever was written before a failure stays. A required dependency given
// by its version that cannot be fetched fails the install with a sentence
// naming it. `journal` is the server's (ServerManager::journal); the caller
// holds it until the install is over. Identifying the projects the folder
// already holds takes at most `identify_limit` (the manager's
// dependency_pass_limit); past it they are not counted. Each file is put in
// place by the holder of the folder's turn; a server folder that is not there
// (or goes meanwhile) fails the install with the missing-folder sentence and
// is never made.
core::Task<core::Result<InstallOutcome>> install_version(const modrinth::ModrinthClient& client, ServerInstance server,
                                                         backup::WorkJournal& journal, std::string project_type,
                                                         std::string version_id,
                                                         std::chrono::milliseconds identify_limit);

// The error for a name Modrinth gives a file that is not a plain file name.
core::Error unsafe_file_name(std::string_view name);

// The errors for a name the content folder already holds: another file, or
// a folder.
core::Error other_file_in_place(std::string_view name, std::string_view folder);
core::Error folder_in_place(std::string_view name, std::string_view folder);

}  // namespace hq::server::mod_resolver
