#pragma once
// The settings of a server that its server.properties holds, and every
// change of them: a settings change, a LAN switch, and the finishing of the
// changes a kill or a running game left unfinished.
//
// The record of a server (server/registry/server_registry.hpp) and its
// server.properties hold the same owned keys: the view and simulation
// distances, the difficulty and the allow list (a settings change's), and
// server-ip (a LAN switch's, Java only). A change of them is staged,
// committed, then renamed:
//
//   1. a mark of the change's kind in the servers folder
//      (server/registry/change_marks.hpp; one a change made while the
//      server's process ran keeps is reused);
//   2. in the file's turn (properties::turn_of), the file's new text staged
//      from the values being committed, under a reserved write name,
//      flushed;
//   3. the commit of the record (ServerRegistry::commit);
//   4. the rename of the staged text over the file, after a look at the
//      file's identity (properties::StagedRewrite).
//
// A staging or commit that fails refuses the change with nothing committed;
// a rename that fails after the commit commits the previous values again
// (should that fail too, the mark stays and the refusal says so). The mark
// goes once the file holds the record's keys, unless the server's process
// may run: the game writes its own settings back over the file, so the
// server's next start writes the record's keys of a kept mark again before
// the game reads them. Marks left by a kill are finished the same way when
// the program starts.
//
// Lock order: a server's change turn (ServerRegistry::change_turn), then
// server.properties' turn, then the registry's write turn and the map's lock
// (taken by its commits and reads). Nothing here takes a lock of the process
// table; a caller that asks the table asks it before it calls.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_instance.hpp"
#include "server/registry/change_marks.hpp"
#include "server/registry/server_registry.hpp"
#include "server/settings/properties_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::server {

// The keys of server.properties a change of `kind` owns and the lines the
// record gives them: for settings view-distance, the simulation key,
// difficulty (none for a difficulty the game does not know) and the allow
// list; for LAN mode server-ip (nothing for Bedrock, which has none).
struct OwnedLines {
  std::vector<std::string> keys;
  std::vector<std::string> lines;
};
OwnedLines owned_lines(const ServerConfig& config, registry::MarkKind kind);

// The keys that the changes of `kinds` own, written from `config` into the
// server.properties of the folder `dir`, blocking, by the holder of the
// file's turn, each write and each failure logged. True when every kind's
// keys were written.
bool write_marked_changes(const std::filesystem::path& dir, const ServerConfig& config,
                          const std::vector<registry::MarkKind>& kinds, const properties::BeforeRename& before_rename);

class ServerSettings {
 public:
  // `before_rename` is called with each staged file of a rewrite (tests
  // hold or fail one).
  ServerSettings(ServerRegistry& registry, std::filesystem::path servers_dir, properties::BeforeRename before_rename);
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  // A change committed, with what the console and the LAN announcer follow.
  struct Changed {
    ServerInstance record;  // as it was published
    bool difficulty_given = false;
    bool private_given = false;
    bool lan_changed = false;
  };

  // Commits the patch, by the holder of the server's change turn: its values
  // checked and stored (the distances as the edition's game reads them), the
  // restart advice decided from the record before it; a patch that gives a
  // setting server.properties holds rewrites the file's owned keys as above.
  // Refusals: "no such server", a value's own sentence, or "the change was
  // not saved: " and the cause.
  core::Task<core::Result<Changed>> change(ServerId id, const ServerConfigPatch& patch);

  // Java servers only: `lan_open` committed and server-ip in
  // server.properties; marked, staged, refused and taken back as a settings
  // change is. Takes the server's change turn.
  core::Task<core::Status> set_lan_open(ServerId id, bool enabled);

  // At a server start, before the launch, in the server's change turn: the
  // keys of each kind whose mark a change left (one made while the process
  // ran, one a kill cut off, one whose taking-back failed) are written from
  // the published record (finish).
  core::Task<void> finish_marked_changes(ServerId id);

  // The one finishing of marks, at the program's start on the records
  // registry.json holds and at a server's start: in the file's turn, the
  // keys of the kinds of `marks` are written from `server`'s record into its
  // server.properties, and the marks go; a failure is logged and the marks
  // stay.
  core::Task<void> finish(const ServerInstance& server, const std::vector<registry::Mark>& marks);

 private:
  // ServerRegistry::commit, its write's failure refused as "the change was
  // not saved: ..." (the change's own refusal as it is).
  core::Task<core::Result<std::optional<ServerInstance>>> commit_change(ServerId id, ServerRegistry::Change change);
  // A commit that changes the keys a change of `kind` owns, by the holder of
  // the server's change turn, in the order above; `after` is the record's
  // settings once `change` is committed, and `take_back` commits the
  // previous values.
  core::Task<core::Result<std::optional<ServerInstance>>> commit_with_properties(
      ServerId id, const ServerInstance& before, ServerConfig after, registry::MarkKind kind,
      ServerRegistry::Change change, ServerRegistry::Change take_back);

  ServerRegistry& registry_;
  std::filesystem::path servers_dir_;
  properties::BeforeRename before_rename_;
};

}  // namespace hq::server
