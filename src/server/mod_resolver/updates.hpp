#pragma once
// Bringing installed content up to date from Modrinth. A file is identified
// by the SHA-1 of its bytes; the newest version is the first Modrinth lists
// for the project under the server's loader and game version. The new file
// goes into the old file's folder under a temporary name (recorded in the
// server's journal when the folder is a link), verified, and into place
// without ever replacing a different file that carries the new name; the old
// file is removed only after that. A disabled file stays disabled.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/model/server_instance.hpp"

#include <optional>
#include <string>
#include <vector>

namespace hq::server {
class ServerManager;
}

namespace hq::server::mod_resolver {

struct UpdatedFile {
  std::string old_name;
  std::string new_name;
};

inline auto describe(codec::tag_t<UpdatedFile>) {
  return codec::record<UpdatedFile>("UpdatedFile", codec::field("old_name", &UpdatedFile::old_name),
                                    codec::field("new_name", &UpdatedFile::new_name));
}

// Updates the file at `path` (relative to the server folder, directly inside
// one of the loader's content folders); none when Modrinth does not know the
// file or it is up to date. Nothing changes before a failure is returned.
core::Task<core::Result<std::optional<UpdatedFile>>> update_one_mod(ServerManager& manager,
                                                                    const modrinth::ModrinthClient& client,
                                                                    ServerInstance server, std::string path);

// Updates every enabled .jar and .zip file of the loader's mods folder (of
// byte-identical files only one); a file that cannot be updated is skipped.
// Fails only before anything changed. Sends the change notice when a file
// was replaced.
core::Task<core::Result<std::vector<UpdatedFile>>> update_all_mods(ServerManager& manager,
                                                                   const modrinth::ModrinthClient& client,
                                                                   ServerId id);

}  // namespace hq::server::mod_resolver
