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
// The program's own allow-list command makes the game write the whole file
// back from what it read at its start; the text the program placed last is
// then put back (put_back).
//
// Lock order: a server's change turn (ServerRegistry::change_turn), then
// server.properties' turn, then the registry's write turn and the map's lock
// (taken by its commits and reads); the table of placed texts is a leaf.
// Nothing here takes a lock of the process table: a caller that asks the
// table (whether a process of the server runs) asks before it calls.

#include "core/function_ref.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_instance.hpp"
#include "server/processes/console_input.hpp"
#include "server/registry/change_marks.hpp"
#include "server/registry/server_registry.hpp"
#include "server/settings/properties_file.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hq::server {

// The console word of the allow list: "allowlist" on Bedrock, "whitelist"
// on Java (with Geyser too).
std::string_view allow_list_word(Edition edition) noexcept;
// The command that switches the game's allow list to `on`.
std::string allow_list_command(Edition edition, bool on);
// The switch a command typed in the console asks of the allow list, as the
// game takes it: the allow_list_command of either switch, after at most one
// "/", as it is (one space, nothing before or after), its first word as the
// game reads one (`words`: for Paper in any case, or as
// "minecraft:whitelist"). None for any other text.
std::optional<bool> typed_allow_list(Edition edition, std::string_view command,
                                     CommandWords words = CommandWords::as_written);

// A server.properties the owner gives for a server: a Files-tab upload
// waiting under a reserved name of its own in the server folder, or a file
// of that folder renamed onto the name. Its calls block.
class GivenProperties {
 public:
  virtual ~GivenProperties() = default;
  // Its text (a file of more than 1 MiB is refused as no server.properties).
  virtual core::Result<std::string> text() = 0;
  // Renames it over the server's server.properties.
  virtual core::Status place() = 0;
};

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

  // Commits the patch in the server's change turn: its values checked and
  // stored (the distances as the edition's game reads them), the restart
  // advice decided from the record before it; a patch that gives a setting
  // server.properties holds rewrites the file's owned keys as above. `game`
  // says whether a process of the server ran when the caller asked.
  // Refusals: "no such server", a value's own sentence, or "the change was
  // not saved: " and the cause.
  core::Task<core::Result<Changed>> change(ServerId id, const ServerConfigPatch& patch, properties::GameProcess game);

  // Java servers only: `lan_open` committed and server-ip in
  // server.properties; marked, staged, refused and taken back as a settings
  // change is, in the server's change turn.
  core::Task<core::Status> set_lan_open(ServerId id, bool enabled, properties::GameProcess game);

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

  // The owner's own server.properties put in place as a settings change, in
  // the server's change turn: the marks of both kinds, then in the file's
  // turn the owned keys read from `given` as the game reads them (stored as
  // a change stores them), committed where they differ from the record,
  // and `given` renamed into place, the rename flushed to disk before any
  // mark goes. A key it lacks, or holds in a form the
  // record cannot take (server-ip naming another address included), leaves
  // the record's value; a kind's mark goes only when no process may run and
  // the file holds every key of that kind in a form the record takes, and
  // otherwise stays for the next start. While the game may have read the
  // file, the restart advice is given. Refusals as a settings change's,
  // "the change was not saved: " and the cause; a rename that fails after
  // the commit commits the previous values again. `given` is not placed
  // when the answer is a refusal.
  core::Task<core::Status> replace(ServerId id, GivenProperties& given);

  // The owner's removal of the server's server.properties (a Files-tab
  // deletion, or its renaming away), `removal` (blocking), in the server's
  // change turn and the file's turn: the record keeps its values, and the
  // marks of both kinds stay, so that the next start writes the record's
  // keys into the file before the game reads it (and so makes anew). When
  // the removal fails, the marks it made go; when they cannot be made,
  // nothing is removed.
  core::Task<core::Status> remove(ServerId id, core::FunctionRef<core::Status()> removal);

  // After the program's own allow-list command, which makes the game write
  // back the whole file from what it read at its start: in the file's turn,
  // when the file no longer holds the text the program placed last (by any
  // of its writers here), that text is written again with every owned key
  // of the record as it stands. Nothing once `run_goes_on` says the game's
  // run has ended. A failure is logged.
  core::Task<void> put_back(ServerId id, core::FunctionRef<bool()> run_goes_on);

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
      ServerRegistry::Change change, ServerRegistry::Change take_back, properties::GameProcess game);
  // The text a writer here put in place as the server's server.properties,
  // noted in the file's turn.
  void note_placed(ServerId id, std::string text);
  std::optional<std::string> placed_of(ServerId id);

  ServerRegistry& registry_;
  std::filesystem::path servers_dir_;
  properties::BeforeRename before_rename_;
  std::mutex placed_mutex_;  // a leaf
  std::unordered_map<ServerId, std::string> placed_;
};

}  // namespace hq::server
