#pragma once
// Bringing installed content up to date from Modrinth. A file is identified
// by the SHA-1 of its bytes; the newest version is the first Modrinth lists
// for the project under the server's loader and game version. The new file
// goes into the old file's folder under a temporary name (recorded in the
// server's journal when the folder is a link), verified and synced; then, as
// the holder of the folder's turn (content_changes.hpp), the update checks
// that the file it read is still there with the same bytes, records the
// replacement in the journal, gives the new file its name (never replacing a
// different file that carries it) and removes the old file, so that a kill
// at any point leaves one of the two versions once the next start has
// finished it. A file changed meanwhile (disabled, enabled, removed,
// replaced) is left as the owner made it, and nothing is placed for it. A
// disabled file stays disabled.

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

// A file update-all could not update: its name in the folder (invalid UTF-8
// replaced by U+FFFD, as UpdatedFile's old_name) and the sentence saying why;
// `native`, the name's bytes, is what failures_sentence names and is not
// written out.
struct FailedUpdate {
  std::string file;
  std::string message;
  std::string native;
};

inline auto describe(codec::tag_t<FailedUpdate>) {
  return codec::record<FailedUpdate>("FailedUpdate", codec::field("file", &FailedUpdate::file),
                                     codec::field("message", &FailedUpdate::message));
}

// What update-all did: the files it replaced, in the order of replacement,
// and the ones it could not update, in the order it met them.
struct UpdateAllOutcome {
  std::vector<UpdatedFile> updated;
  std::vector<FailedUpdate> failed;
};

// The one sentence for what failed: "2 of 3 mods could not be updated: a.jar
// (why); b.jar (why)", naming the first three and then "and N more"; none
// when nothing failed.
std::optional<std::string> failures_sentence(const UpdateAllOutcome& outcome);

// Updates the file at `path` (relative to the server folder, directly inside
// one of the loader's content folders), in place when the new file has its
// name; none when Modrinth does not know the file or it is up to date.
// Nothing changes before a failure is returned ("{file} changed while it was
// being updated; nothing was replaced" among them).
core::Task<core::Result<std::optional<UpdatedFile>>> update_one_mod(ServerManager& manager,
                                                                    const modrinth::ModrinthClient& client,
                                                                    ServerInstance server, std::string path);

// Updates every enabled .jar and .zip file of the loader's mods folder (of
// byte-identical files only one), one after another. A file that cannot be
// updated (one changed meanwhile too) is listed with its reason and the walk
// goes on; a file Modrinth does not know, one that is up to date (or whose
// newest version has no file) and one whose new file has its own name are
// left as they are. Fails before anything changed, or when the server folder
// goes meanwhile ("no such server" for a deleted server). Sends the change
// notice when a file was replaced.
core::Task<core::Result<UpdateAllOutcome>> update_all_mods(ServerManager& manager,
                                                           const modrinth::ModrinthClient& client, ServerId id);

}  // namespace hq::server::mod_resolver
