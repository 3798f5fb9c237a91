#pragma once
// The server manager: the registry of servers (server id to ServerInstance),
// the table of running server processes, and the supervision of each process
// from its start through its console to its stop or crash.
//
// The records live in the registry (server/registry/server_registry.hpp),
// which commits the changes that must be on disk before anyone sees them and
// takes the live writes of the running program. The running servers live in
// the process table (server/processes/process_table.hpp): their processes,
// the end of each run, the sampler of their CPU and memory and the history of
// the automatic restarts.
//
// Lock order, as process_table.hpp states it: the server's guard, its hold
// for folder writes, a run's `handled` lock, the process table, the sampler,
// the restart history, then the registry (with its own order inside,
// server_registry.hpp); never the reverse, and nothing that holds a lock
// waits for one before it. The guard is held across work: by a backup, a
// restore, an import, an export or a world deletion for all of it, and by a
// start from its claim until its process is in the table or it has failed.
// Of the table's locks each operation takes one at a time, except those that
// hold a guard of the process table while they take the registry's locks:
// the forced stop holds the table for writing while it kills the process,
// waits for it and resets the record; a deletion holds it for reading, so
// that no run begins, while it moves the folder aside and commits the
// record's removal; the status poller holds it and the sampler while it
// writes the figures, and holds it again while it writes each ping answer,
// so that nothing of a run that has ended is written. No lock shared by
// several servers is held across a console write: each process has its own
// input queue (console_input.hpp).
// A settings change (server/settings/server_settings.hpp) asks the process
// table before it takes the change turn; the console commands and the
// announcer switch that follow it run once that turn is released, in the
// server's follow-up turn (follow_turn), which is taken holding nothing and
// comes before every lock above.

#include "core/broadcast.hpp"
#include "core/clock.hpp"
#include "core/function_ref.hpp"
#include "core/outside_shares.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/backup_run.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/server_guard.hpp"
#include "server/backup/work_journal.hpp"
#include "server/manager/servers_folder_lock.hpp"
#include "server/manager/services.hpp"
#include "server/manager/unfinished_work.hpp"
#include "server/model/listings.hpp"
#include "server/model/server_instance.hpp"
#include "server/processes/process_table.hpp"
#include "server/registry/server_registry.hpp"
#include "server/settings/server_settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hq::modrinth {
class ModrinthClient;
}

namespace hq::core::disk {
struct FloorSentences;
}

namespace hq::server::files {
class UploadContent;
class UploadParts;
struct FilePlace;
struct OpenedFile;
struct WorldExport;
}  // namespace hq::server::files

namespace hq::server {

// Lines a console holds for its followers. Memory is bounded by
// kConsoleHistoryBytes; the count is high so that a follower (a console
// socket moving lines into its own byte-bounded queue) kept from running for
// a moment during a burst does not fall behind the ring.
inline constexpr std::size_t kConsoleCapacity = 32768;
// What a console keeps of its recent output for a newly attached browser:
// the last kConsoleHistory lines, at most kConsoleHistoryBytes of them.
inline constexpr std::size_t kConsoleHistory = 1000;
inline constexpr std::size_t kConsoleHistoryBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kEventsCapacity = 64;
inline constexpr std::size_t kStartsCapacity = 64;

// What a start, or a restart's start, answers when a stop came first.
inline constexpr std::string_view kStartCancelledByStop = "the start was cancelled by a stop";

// Timings and hooks; the defaults are the product's.
struct ManagerOptions {
  std::shared_ptr<core::Clock> clock = core::default_clock();
  std::chrono::milliseconds watch_period{std::chrono::seconds(2)};
  int stop_checks = 30;
  std::chrono::milliseconds stop_check_period{std::chrono::seconds(1)};
  // A console command the process has not read within this limit fails (the
  // commands queued behind it for the same server wait their turn). A stop
  // whose "stop" is not read within it goes on to end the process by force.
  std::chrono::milliseconds command_write_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds restart_delay{std::chrono::seconds(5)};
  std::chrono::seconds restart_window{300};
  std::size_t max_restarts_in_window = 3;
  std::chrono::seconds network_status_period{60};
  // How long a start, and a stop, wait for the end of the server's last run
  // to be handled (its announcer, firewall rules and offline notice, then
  // the removal of its port mappings, which a slow gateway may draw out);
  // the removal goes on by itself after that.
  std::chrono::milliseconds run_end_wait{std::chrono::seconds(10)};
  std::chrono::seconds min_backup_period{30};
  // What a start waits, in all, for the Java version look-up (manifest and
  // version document; past it the configured java_major is used) and for
  // the missing-dependency pass of a modded server (past it the start goes
  // on with what the pass has written).
  std::chrono::milliseconds java_lookup_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds dependency_pass_limit{std::chrono::seconds(15)};
  // The time limits of the outside calls in the manager's shares of the
  // blocking pool (core/outside_shares.hpp).
  core::OutsideBounds outside_bounds{};
  // Called with the written temporary file before it replaces registry.json
  // (tests use it to interrupt a save).
  std::function<core::Status(const std::filesystem::path&)> before_registry_rename;
  // Called with each staged file of a rewrite of a server.properties, before
  // a settings change commits (tests hold or fail one).
  std::function<core::Status(const std::filesystem::path&)> before_properties_rename;
};

class ServerManager : public std::enable_shared_from_this<ServerManager> {
 public:
  // Builds the manager on the awaiting coroutine's executor and loads the
  // registry of the locked servers folder; the manager holds the lock while
  // it lives.
  static core::Task<std::shared_ptr<ServerManager>> create(ServersFolderLock folder_lock,
                                                           ManagerServices services = {},
                                                           ManagerOptions options = {});

  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;
  ~ServerManager();

  const std::filesystem::path& servers_dir() const noexcept { return servers_dir_; }
  const ManagerServices& services() const noexcept { return services_; }
  const ManagerOptions& options() const noexcept { return options_; }
  const core::Executor& executor() const noexcept { return executor_; }
  const ConsoleSender& events() const noexcept { return events_tx_; }
  // Carries the id of each server whose process has just entered the process
  // table, so a console waiting for it can attach before its first line.
  const core::BroadcastSender<ServerId>& starts() const noexcept { return starts_tx_; }
  const std::shared_ptr<modrinth::ModrinthClient>& modrinth() const noexcept { return modrinth_; }
  void set_modrinth(std::shared_ptr<modrinth::ModrinthClient> client) { modrinth_ = std::move(client); }
  // The parts of the blocking pool that the dashboard's look-ups (a share
  // for each kind) and the installs' and updates' transfers take, with the
  // bounds of those calls (core/outside_shares.hpp).
  const core::OutsideShares& outside_shares() const noexcept { return shares_; }

  // --- registry -----------------------------------------------------------
  // The records, their commits and live writes, the saves of registry.json
  // and the journals.
  ServerRegistry& registry() noexcept { return registry_; }
  // ServerRegistry::save: returns once a write that holds every change made
  // before the call is on disk; "registry.json could not be written (...)",
  // or "registry.json was unreadable at start and is kept".
  core::Task<core::Status> save_registry() { return registry_.save(); }
  // ServerRegistry::save_soon (the console's player changes).
  void save_registry_soon() { registry_.save_soon(); }
  core::Task<std::optional<ServerInstance>> get(ServerId id) { return registry_.get(id); }
  core::Task<std::vector<ServerInstance>> list() { return registry_.list(); }
  // Puts a new or changed record into the live map, not saved (tests).
  core::Task<void> upsert(ServerInstance server) { return registry_.put_live(std::move(server)); }
  core::Task<core::Result<std::filesystem::path>> ensure_server_dir(ServerId id);
  // The single guard of paths from outside: an absolute path inside the
  // server folder, or "path escapes the server directory".
  core::Task<core::Result<std::filesystem::path>> resolve_path(ServerId id, std::string relative);
  core::Task<void> recommend_restart(ServerId id, std::string reason);
  core::Task<void> on_content_changed(ServerId id, std::string relative);

  // The journal of the server's unfinished work, kept in the servers folder;
  // made on first use. Swaps, and whatever work makes outside the server
  // folder, are recorded there before they happen (see work_journal.hpp).
  std::shared_ptr<backup::WorkJournal> journal(const ServerInstance& server) { return registry_.journal(server); }
  // Removes the server's journal and the journals set aside for it (the
  // server is deleted).
  core::Task<void> remove_journal(ServerId id);

  // --- lifecycle ----------------------------------------------------------
  // Starts the server, or gives the console of its process. A start holds
  // the server's guard from its claim until its process is in the table, so
  // it waits for an import, a restore, a world deletion or a backup under
  // way; it waits for the end of a run whose stop was asked for, then
  // starts; it is refused while another start, or a restart, of the server
  // is under way; a stop that comes meanwhile cancels it ("the start was
  // cancelled by a stop"), a deletion too ("no such server").
  core::Task<core::Result<ConsoleReceiver>> start(ServerId id);
  // Stops the server: a start under way is cancelled (and answered for:
  // the stop succeeds once it has ended); a scheduled backup that is
  // reading the world is dropped and an export waited for, each at most the
  // stop's wait, before "stop" is written; the on-stop backup last.
  core::Task<core::Status> stop(ServerId id);
  // Writes a line the program itself sends (the backups' save commands, the
  // settings' console commands, the players' commands). Answered as sent
  // only while the run will read it: "server is stopping" once the run's
  // stop line has been written (ConsoleInput), or when the write finds the
  // process gone after a stop was asked for; "server is not running" without
  // a process, or when it is gone without a stop.
  core::Task<core::Status> send_command(ServerId id, std::string command);
  // A command the owner typed in the console (its socket and its command
  // route), as it is sent: refused with a sentence, or sent (no text), or
  // taken as a change that was saved although the command could not be sent
  // (the sentence that says so).
  using TypedAnswer = core::Result<std::optional<std::string>>;
  core::Task<TypedAnswer> send_typed_command(ServerId id, std::string command);
  // A receiver of the running server's console; with `history`, it first
  // reads up to that many of the newest lines the console keeps.
  core::Task<std::optional<ConsoleReceiver>> subscribe_console(ServerId id, std::size_t history = 0);
  // Stops the server, moves its folder out of the way in one rename (to a
  // reserved name at the top of the servers folder), takes its record out of
  // the map, saves registry.json and removes the moved folder; what cannot be
  // removed stays under the reserved name and is logged. When registry.json
  // cannot be saved, what the moved folder holds goes at once and the folder
  // stays, empty, for the next start to finish the deletion. A folder that
  // cannot be moved fails with the reason and changes nothing; so does a
  // save that fails when there was no folder to move ("could not delete the
  // server: registry.json could not be saved (...); nothing of it was
  // deleted"): the record goes back. The server's journal and change marks
  // go once registry.json no longer lists it. An unregistered id succeeds
  // (and saves registry.json).
  core::Task<core::Status> remove(ServerId id);
  // Marks the server "restarting", stops it and starts it again. A stop that
  // fails ends the restart with its error and puts the status back.
  core::Task<core::Status> restart(ServerId id);
  // Clears the restart advice of a registered server; nothing is saved.
  core::Task<void> dismiss_restart_advice(ServerId id);
  // A snapshot for tests and the tray (ProcessTable::is_running_now).
  bool is_running_now(ServerId id) { return processes_.is_running_now(id); }

  // --- settings and players (settings.cpp) --------------------------------
  // The settings of the records that server.properties holds, and their
  // changes (server/settings/server_settings.hpp).
  ServerSettings& settings() noexcept { return settings_; }
  // Commits the patch (ServerSettings::change: on disk before anyone sees
  // it, server.properties staged, committed and renamed), sends the console
  // commands and switches the LAN announcer; the record as it was published.
  // The whole change runs in the server's change turn. A change registry.json
  // cannot keep, or whose file cannot be staged, is refused with "the change
  // was not saved: " and the cause, and was never seen; one whose rename
  // fails after its commit is refused the same way once the previous values
  // of its fields are committed again (when that fails too, the mark stays
  // and the sentence says so). Nothing after a failure is done.
  core::Task<core::Result<ServerInstance>> update_settings(ServerId id, ServerConfigPatch patch);
  // ServerSettings::set_lan_open.
  core::Task<core::Status> set_lan_open(ServerId id, bool enabled);
  // Admits (allow list) or declines a player the private server turned away.
  core::Task<core::Status> resolve_join_request(ServerId id, std::string player, bool approve);
  // The names that may go into a console command, by edition.
  static core::Status check_player_name(Edition edition, std::string_view name);
  // A checked name as one console argument: a Bedrock gamertag holding a
  // blank goes in double quotes (such names never hold quotes themselves).
  static std::string player_argument(Edition edition, std::string_view name);

  // --- backups ------------------------------------------------------------
  // One backup run under the server's guard, held for `holder` (the
  // scheduled, pre-start or on-stop backup); none when backups are off or
  // nothing changed. A run that meets the server's process reads its world
  // as a scheduled backup (see world_readers); it is skipped while a stop of
  // the server is under way.
  core::Task<core::Result<std::optional<backup::CreatedArchive>>> run_backup(ServerId id,
                                                                            backup::GuardHolder holder);
  backup::ServerGuards& guards() noexcept { return guards_; }
  // The scheduled backups and world exports reading each server's world
  // while its game runs.
  backup::WorldReaders& world_readers() noexcept { return world_readers_; }
  // The server's archives, oldest first; also while it runs.
  core::Task<core::Result<std::vector<BackupEntry>>> list_backups(ServerId id);
  // Rolls the world of a stopped server back to its archives up to `up_to`
  // (every archive when none); the number of archives applied.
  core::Task<core::Result<std::uint64_t>> restore_backup(ServerId id, std::optional<codec::Timestamp> up_to);
  // The same, up to the newest emergency archive.
  core::Task<core::Result<std::uint64_t>> restore_emergency_backup(ServerId id);

  // --- file browser, world and icon (defined in src/server/files) ---------
  // Paths are relative to the server folder, as bytes ("/" between names);
  // each operation acts on the one place its path names
  // (server/files/file_place.hpp), and nothing is written, renamed or
  // removed through a link or outside the folder. An upload makes its
  // folder `dir` with its parents.
  core::Task<core::Result<std::vector<FileEntry>>> list_files(ServerId id, std::string path);
  core::Task<core::Result<files::OpenedFile>> read_file(ServerId id, std::string path);
  core::Task<core::Status> open_folder(ServerId id);
  core::Task<core::Status> reveal_file(ServerId id, std::string path);
  core::Task<core::Status> upload_file(ServerId id, std::string dir, std::string name, files::UploadContent& content);
  core::Task<core::Status> delete_file(ServerId id, std::string path);
  // The file's new name.
  core::Task<core::Result<std::string>> set_file_enabled(ServerId id, std::string path, bool enabled);
  core::Task<core::Result<std::string>> read_icon(ServerId id);
  core::Task<core::Status> set_icon(ServerId id, std::string bytes);
  // A running server is asked to save and hold its world while the archive
  // is written.
  core::Task<core::Result<files::WorldExport>> export_world(ServerId id);
  // The last part of the upload replaces the world of a stopped server.
  core::Task<core::Status> import_world(ServerId id, files::UploadParts& parts);
  core::Task<core::Status> delete_world(ServerId id);

  // --- running servers ----------------------------------------------------
  // Their processes, the ends of their runs, the sampler and the restart
  // history, with the typed operations on them.
  ProcessTable& processes() noexcept { return processes_; }

 private:
  ServerManager(core::Executor executor, ServersFolderLock folder_lock, ManagerServices services,
                ManagerOptions options);

  friend core::Task<void> watch_exit(std::weak_ptr<ServerManager> manager, ServerId id, std::uint64_t run);
  friend core::Task<void> auto_restart(std::weak_ptr<ServerManager> manager, ServerId id, std::uint64_t calls);

  core::Task<void> load_registry();
  // Whether a process of the server is in the process table now.
  core::Task<properties::GameProcess> game_process(ServerId id);
  // The turn of the console commands and the announcer switch that follow
  // the server's settings changes.
  core::Task<core::MutexGuard> follow_turn(ServerId id);
  // In that turn, after a change was committed: the difficulty and
  // allow-list commands and the LAN announcer, each from the record as it
  // stands then (a change made meanwhile included). The allow-list
  // command's outcome (success when none was sent).
  core::Task<core::Status> follow_change(ServerId id, const ServerSettings::Changed& changed);
  // The allow-list command the record asks for; once the game has taken it,
  // a task of its own waits for its answer and has server.properties put
  // back (ServerSettings::put_back).
  core::Task<core::Status> send_allow_list(ServerId id, const ServerInstance& server);
  // The server's own server.properties given in the Files tab, at `where`
  // (its top entry): an upload, or the file `path` enabled onto the name.
  // Each is a settings change (ServerSettings::replace).
  core::Task<core::Status> upload_own_properties(ServerId id, files::FilePlace& where, files::UploadContent& content,
                                                 const core::disk::FloorSentences& floors);
  core::Task<core::Result<std::string>> enable_as_own_properties(ServerId id, const files::FilePlace& where,
                                                                 std::string path);
  // The same file at `path` deleted or disabled, `removal` (blocking): the
  // record keeps its settings, which the next start writes into the file
  // (ServerSettings::remove).
  core::Task<core::Status> remove_own_properties(ServerId id, core::FunctionRef<core::Status()> removal,
                                                 std::string path);
  // A typed allow-list command (typed_allow_list) on a running server, as a
  // settings change of private mode made before the command is sent; none
  // for any other command.
  core::Task<std::optional<TypedAnswer>> typed_allow_list_change(ServerId id, const std::string& command);
  // A start as `request` asks it: the console, or none when an automatic
  // restart was declined (logged).
  core::Task<core::Result<std::optional<ConsoleReceiver>>> start_as(ServerId id, ProcessTable::StartRequest request);
  // Refuses a command typed in the console that makes the game save (or
  // stop) while a backup or an export reads the world.
  core::Task<core::Status> refuse_saves_while_read(ServerId id, std::string_view command);
  // The start of the server the caller claimed, under the server's guard,
  // which goes once the process is in the table.
  core::Task<core::Result<ConsoleReceiver>> launch(ServerId id, std::optional<backup::ServerLock>& guard,
                                                   const ProcessTable::StartClaim& claim);
  // The stop, a start under way cancelled for `why`.
  core::Task<core::Status> stop_as(ServerId id, ProcessTable::Cancel why);
  // Lets the readings of the world that a stop found end before the game
  // saves at "stop": a scheduled backup is cancelled and waited for, an
  // export waited for and then cancelled, at most the stop's wait in all.
  core::Task<void> let_readers_go(const backup::WorldReaders::StopHold& hold);
  // Waits for `handled` (a run's end) at most `limit`: true once it came.
  core::Task<bool> wait_for_run_end(std::shared_ptr<core::RwLock> handled, std::chrono::milliseconds limit);
  // What a stop waits in all: for the readings of the world, for the
  // process to go, and for its run's end to be handled.
  std::chrono::milliseconds stop_waits() const;
  // The backup run of a caller that holds the server's guard (the
  // pre-start backup).
  core::Task<core::Result<std::optional<backup::CreatedArchive>>> run_backup(ServerId id,
                                                                              const backup::ServerLock& guard);
  core::Task<void> set_status_if(ServerId id, ServerStatus from_not_restarting);
  core::Task<void> reset_after_failed_start(ServerId id);
  // Waits until the end of the server's last run has been handled, at most
  // the run-end wait.
  core::Task<void> previous_run_handled(ServerId id);
  core::Task<void> wait_run_end(std::shared_ptr<core::RwLock> handled);
  core::Task<void> finish_start(ServerId id);
  // The auto-restart decision: true when a restart was scheduled. `calls`
  // is the count of the server's lifecycle calls at the crash.
  core::Task<bool> schedule_auto_restart(ServerId id, std::uint64_t calls);

  core::Executor executor_;
  std::filesystem::path servers_dir_;
  ManagerServices services_;
  ManagerOptions options_;
  ConsoleSender events_tx_;
  core::BroadcastSender<ServerId> starts_tx_ = core::make_broadcast<ServerId>(kStartsCapacity);
  std::shared_ptr<modrinth::ModrinthClient> modrinth_;
  core::OutsideShares shares_;

  ServerRegistry registry_;
  ServerSettings settings_;
  std::mutex follow_turns_mutex_;
  std::unordered_map<ServerId, std::shared_ptr<core::Mutex>> follow_turns_;
  ProcessTable processes_;
  backup::ServerGuards guards_;
  backup::WorldReaders world_readers_;
  // The lock of the servers folder, held while this manager lives.
  ServersFolderLock folder_lock_;
};

// Task bodies of a running server.
core::Task<void> process_console_lines(platform::LineReader reader, std::weak_ptr<ServerManager> manager,
                                       ConsoleSender sender, ServerId id);
core::Task<void> forward_console_lines(platform::LineReader reader, ConsoleSender sender);
core::Task<void> scheduled_backup_loop(std::weak_ptr<ServerManager> manager, ServerId id,
                                       std::chrono::seconds period);
// The exit watch of the server's run `run`.
core::Task<void> watch_exit(std::weak_ptr<ServerManager> manager, ServerId id, std::uint64_t run);
// The automatic restart after a crash; `calls` is the count of the server's
// lifecycle calls at the crash, and the restart is not made once it moved.
core::Task<void> auto_restart(std::weak_ptr<ServerManager> manager, ServerId id, std::uint64_t calls);
core::Task<void> network_status_loop(std::weak_ptr<ServerManager> manager, ServerId id);

}  // namespace hq::server
