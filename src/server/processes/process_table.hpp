#pragma once
// The running servers: each server's process while it runs (server id to
// RunningServer), the end of each server's latest run, the sampler of their
// CPU and memory, the history of the automatic restarts after a crash, and
// the lifecycle calls of each server (the starts, stops, restarts and
// deletions under way and the count of them). Nothing else holds a server
// process.
//
// A run begins when a start puts its process into the table (`begin_run`)
// and ends when the exit watch (`end_run`) or a forced stop (`take_for_forced_end`)
// takes it out. Every start takes the next run number, so a task that
// belongs to one run (the exit watch, a ping of the status poller, the
// network task) tells it from the next run of the same server. Only a start
// that holds the server's claim (`claim_start`) begins a run, so a server has
// one process at most: a start that finds none claims the server while no
// other start of it (and, but for a restart's own start, no restart) is under
// way, and a stop marks the start it finds as cancelled and waits for its end.
//
// Lock order, the whole program's: a lock is taken only while holding
// locks above it in this list, and nothing that holds a lock waits for one
// above it:
//   a server's follow-up turn of settings changes (manager.hpp), taken
//     holding nothing
//   -> the server's guard (backup/server_guard.hpp)
//   -> the server's hold for folder writes
//   -> a run's `handled` lock
//   -> the process table
//   -> the sampler
//   -> the restart history
//   -> a server's change turn (registry/server_registry.hpp)
//   -> server.properties' turn or a content folder's turn, never both
//   -> the registry's write turn
//   -> the registry map's lock.
// The journal's mutex, a console input's turns, the table's own small
// mutexes (the run ends, the lifecycle calls) and the readers of a world
// (backup/backup_run.hpp) are leaves: held only for a moment, never across an
// await. A start holds the guard from its claim until its process is in the
// table or it has failed, and takes the table meanwhile; a backup, a restore,
// an import, an export or a world deletion takes the table under the guard.
//
// An operation here takes one of the table's locks at a time and releases it
// before it returns, except the held guards below, which keep theirs until
// they go: the caller then takes the registry's locks (never the other way
// round). No table operation is called while a held guard of the same task
// lives, nor from inside a registry callback: the locks are not recursive,
// and a writer waiting for the table holds back every reader that asks after
// it.
//
// What a run leaves in its server's record is reset in one way, by
// `reset_after_run`, whichever of the two ends it.

#include "core/broadcast.hpp"
#include "core/clock.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/process.hpp"
#include "platform/process_sampler.hpp"
#include "server/model/server_instance.hpp"
#include "server/processes/console_input.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hq::server {

using ConsoleReceiver = core::BroadcastReceiver<std::string>;
using ConsoleSender = core::BroadcastSender<std::string>;

// One started server process.
struct RunningServer {
  std::unique_ptr<platform::Process> child;
  std::uint32_t pid = 0;
  std::shared_ptr<ConsoleInput> stdin;
  ConsoleSender console_tx;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  core::TaskHandle backup_task;
  // The network status task of this process; ended with it.
  core::TaskHandle network_task{};
  // This run's number: every start takes the next one. Port mappings are
  // removed by run, so the end of one run never removes the next one's.
  std::uint64_t run = 0;
  // Free once the end of this run has been handled (announcer ended,
  // firewall rules removed, offline notice posted, port mappings removed):
  // the run holds `handling` until then; a stop and the next start wait for
  // a read of `handled`, at most the run-end wait.
  std::shared_ptr<core::RwLock> handled{};
  core::WriteGuard handling{};

  // Whether this run's stop was asked for: by a stop (`stop_requested`), or
  // by a "stop" typed in the console once it has been written to the game.
  bool stop_asked() const noexcept { return stop_requested->load() || (stdin && stdin->stop_written()); }
};

// Resets what a run leaves in its server's record once the run has ended:
// status offline (a restarting server stays restarting), no players online,
// no CPU, memory or ping figures, no UPnP address, and no restart advice (the
// next start applies every change anyway). The configuration (the Java
// version a start found included) stays. Takes no lock: it is called on the
// record inside the registry's live write.
void reset_after_run(ServerInstance& server);

class ProcessTable {
 public:
  // The process of one run as the status poller's pass sampled it.
  struct Sample {
    ServerId id;
    std::uint64_t run = 0;
    std::uint32_t pid = 0;
    // None when the sampler does not list the process.
    std::optional<platform::ProcessStats> stats;
  };

  // The table held for reading: while it lives no run begins and none ends.
  class [[nodiscard]] Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;

   private:
    friend class ProcessTable;
    explicit Held(core::ReadGuard guard) noexcept : guard_(std::move(guard)) {}
    core::ReadGuard guard_;
  };

  // A run taken out of the table while the table stays held for writing:
  // until `release`, no run begins or ends and nobody reads the table.
  class [[nodiscard]] Taken {
   public:
    Taken(Taken&&) noexcept = default;
    Taken& operator=(Taken&&) noexcept = default;

    RunningServer& running() noexcept { return running_; }
    // Lets the table go; the run, and with it its `handling`, stays with
    // the caller.
    RunningServer release() && {
      guard_.unlock();
      return std::move(running_);
    }

   private:
    friend class ProcessTable;
    Taken(core::WriteGuard guard, RunningServer running) noexcept
        : guard_(std::move(guard)), running_(std::move(running)) {}
    core::WriteGuard guard_;
    RunningServer running_;
  };

  // A pass of the sampler over every process in the table, with the table
  // held for reading and the sampler for writing until it goes (released in
  // the reverse order).
  class [[nodiscard]] Sampled {
   public:
    Sampled(Sampled&&) noexcept = default;
    Sampled& operator=(Sampled&&) noexcept = default;

    // Every run in the table; none when the table was empty (nothing was
    // sampled then).
    const std::vector<Sample>& runs() const noexcept { return runs_; }
    // The logical CPUs the sampler read, at least 1.
    std::size_t cpus() const noexcept { return cpus_; }

   private:
    friend class ProcessTable;
    Sampled() = default;
    core::ReadGuard table_;
    core::WriteGuard sampler_;
    std::vector<Sample> runs_;
    std::size_t cpus_ = 1;
  };

  // What the exit watch of one run finds at a check.
  struct ExitCheck {
    enum class State {
      gone,     // the run is no longer in the table
      unknown,  // the question failed; the process stays as it is
      running,
      ended,
    };
    State state = State::gone;
    platform::ExitStatus status{};
  };

  // What a stop needs of the server's process, its stop-requested flag set.
  struct StopRequest {
    std::shared_ptr<ConsoleInput> input;
    std::shared_ptr<core::RwLock> handled;
    std::uint64_t run = 0;
  };

  // Why a start was cancelled.
  enum class Cancel : std::uint8_t { none, stop, deletion };

  // A start of a server from its claim to its end (its process in the table
  // and the server marked online, or the start failed).
  class StartFlight {
   public:
    Cancel cancelled() const noexcept { return cancel_.load(); }
    // Waits until the start has ended.
    core::Task<void> ended();

   private:
    friend class ProcessTable;
    std::atomic<Cancel> cancel_{Cancel::none};
    core::RwLock ended_;
  };

  // A server claimed by its start: while the claim lives no other start of
  // the server claims it, and a stop that comes meanwhile cancels it.
  class [[nodiscard]] StartClaim {
   public:
    StartClaim(StartClaim&& other) noexcept;
    StartClaim& operator=(StartClaim&& other) noexcept;
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    ~StartClaim();

    Cancel cancelled() const noexcept { return flight_->cancelled(); }

   private:
    friend class ProcessTable;
    StartClaim(ProcessTable& table, ServerId id, std::shared_ptr<StartFlight> flight, core::WriteGuard running);
    void release() noexcept;
    ProcessTable* table_;
    ServerId id_;
    std::shared_ptr<StartFlight> flight_;
    core::WriteGuard running_;  // of flight_->ended_
  };

  // Who asks a start, and what it may start.
  struct StartRequest {
    // The start of a restart, which alone starts a server whose restart is
    // under way.
    bool restart = false;
    // The automatic restart after a crash: the count of the server's
    // lifecycle calls that the exit watch saw; the start is declined once it
    // has moved.
    std::optional<std::uint64_t> calls_seen;
  };

  // What a start found.
  struct StartFound {
    enum class State {
      claimed,   // the claim is the caller's
      running,   // the server has a process: its console
      stopping,  // the server has a process whose stop was asked for: its run's end
      busy,      // another start, or a restart, of the server is under way
      declined,  // an automatic restart after another lifecycle call
    };
    State state = State::busy;
    std::optional<StartClaim> claim;
    std::optional<ConsoleReceiver> console;
    std::shared_ptr<core::RwLock> handled;
  };

  // A restart under way: while it lives, only its own start starts the
  // server. A stop or a deletion asked meanwhile cancels it.
  class [[nodiscard]] RestartClaim {
   public:
    RestartClaim(RestartClaim&& other) noexcept;
    RestartClaim& operator=(RestartClaim&&) = delete;
    RestartClaim(const RestartClaim&) = delete;
    RestartClaim& operator=(const RestartClaim&) = delete;
    ~RestartClaim();

    Cancel cancelled() const noexcept { return mark_->load(); }

   private:
    friend class ProcessTable;
    RestartClaim(ProcessTable& table, ServerId id, std::shared_ptr<std::atomic<Cancel>> mark)
        : table_(&table), id_(id), mark_(std::move(mark)) {}
    ProcessTable* table_;
    ServerId id_;
    std::shared_ptr<std::atomic<Cancel>> mark_;
  };

  ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // --- what runs ------------------------------------------------------------
  core::Task<bool> is_running(ServerId id);
  // The same without waiting: false also while someone holds the table for
  // writing (a snapshot for the tray and tests).
  bool is_running_now(ServerId id);
  // The number of the server's run; none while it has no process.
  core::Task<std::optional<std::uint64_t>> run_of(ServerId id);
  core::Task<std::optional<std::uint32_t>> pid_of(ServerId id);
  // The standard input of the server's process; none while it has none.
  core::Task<std::shared_ptr<ConsoleInput>> console_input(ServerId id);
  // The sending side of the server's console channel (a console of its
  // own for the backups); none while it has no process.
  core::Task<std::optional<ConsoleSender>> console(ServerId id);
  // A new receiver of the server's console channel that first reads up to
  // `history` of the newest lines it keeps; none while it has no process.
  core::Task<std::optional<ConsoleReceiver>> subscribe_console(ServerId id, std::size_t history = 0);

  // --- runs -----------------------------------------------------------------
  // A number no run has had; runs take theirs from the same count.
  std::uint64_t new_run_number() noexcept { return ++runs_count_; }
  // Puts the process into the table as the server's new run (a process
  // already there is replaced, and ended with its handle): the next run
  // number, and a `handled` lock that the run holds until its end has been
  // handled, recorded as the end of the server's latest run. The run's number.
  core::Task<std::uint64_t> begin_run(ServerId id, RunningServer running);
  // The `handled` lock of the server's latest run; none before its first.
  std::shared_ptr<core::RwLock> last_run_end(ServerId id);
  // Hands the network status task to the run, whose end aborts it; a task
  // whose run has already gone is aborted at once.
  core::Task<void> attach_network_task(ServerId id, std::uint64_t run, core::TaskHandle task);
  // Sets the stop-requested flag of the server's process; none while it
  // has none.
  core::Task<std::optional<StopRequest>> request_stop(ServerId id);
  // Whether the process of `run` has ended, without waiting for it.
  core::Task<ExitCheck> check_exit(ServerId id, std::uint64_t run);
  // Takes `run` out of the table; none when it is no longer there.
  core::Task<std::optional<RunningServer>> end_run(ServerId id, std::uint64_t run);
  // Takes `run` out of the table and keeps the table held for writing until
  // the caller releases it (the forced stop kills the process, waits for it
  // and resets the record meanwhile); none once it has ended.
  core::Task<std::optional<Taken>> take_for_forced_end(ServerId id, std::uint64_t run);
  // Holds the table for reading while the server has no process, so that
  // no run begins until the guard goes (a deletion moves the folder aside
  // and commits meanwhile); none while it has one.
  core::Task<std::optional<Held>> hold_stopped(ServerId id);
  // Holds the table for reading while `run` is still the server's (a ping
  // answer is written meanwhile); none once it has ended.
  core::Task<std::optional<Held>> hold_run(ServerId id, std::uint64_t run);
  // Ends every process in the table by force (quitting); how many there were.
  // Their runs stay in the table until their exit watches take them out.
  core::Task<std::size_t> kill_all();

  // --- lifecycle calls ------------------------------------------------------
  // Counts a start, stop, restart or deletion of the server asked from
  // outside (the automatic restart's own start is none of them).
  void note_call(ServerId id);
  // The count of those calls so far; read without the table's lock.
  std::uint64_t calls(ServerId id);
  // The claim of a start that finds no process: refused while another start
  // of the server, or (unless `request.restart`) a restart of it that no
  // stop or deletion cancelled, is under way; declined for an automatic restart once the count has moved. A
  // process already there is told instead.
  core::Task<StartFound> claim_start(ServerId id, StartRequest request);
  // Marks the start under way as cancelled for `why` (a mark set earlier
  // stays); none when no start is under way.
  std::shared_ptr<StartFlight> cancel_start(ServerId id, Cancel why);
  // Marks a restart of the server under way until the claim goes.
  RestartClaim begin_restart(ServerId id);
  // Marks the restarts under way as cancelled for `why` (a stop or a
  // deletion asked from outside; a mark set earlier stays).
  void cancel_restarts(ServerId id, Cancel why);

  // --- sampling -------------------------------------------------------------
  // Refreshes the sampler with every process in the table; see Sampled.
  core::Task<Sampled> sample();

  // --- the automatic restarts -----------------------------------------------
  // Records an automatic restart of the server now (by `clock`, read under
  // the history's lock) unless `most` restarts were recorded within `window`
  // before it: true when it was recorded (and may go ahead).
  core::Task<bool> note_restart(ServerId id, const core::Clock& clock, std::chrono::seconds window,
                                std::size_t most);

 private:
  using Table = std::unordered_map<ServerId, RunningServer>;

  core::RwLock lock_;
  Table processes_;

  core::RwLock sampler_lock_;
  platform::ProcessSampler sampler_;

  core::RwLock restarts_lock_;
  std::unordered_map<ServerId, std::vector<core::Clock::UtcTime>> restart_history_;

  // The lifecycle calls of each server. A record stays once made: it is a
  // few bytes, and its count must never go back.
  struct Lifecycle {
    std::atomic<std::uint64_t> calls{0};
    std::shared_ptr<StartFlight> start;  // the start under way
    // The cancel marks of the restarts under way.
    std::vector<std::shared_ptr<std::atomic<Cancel>>> restarts;
  };
  // The record of `id`, made when missing; with lifecycle_mutex_ held.
  Lifecycle& lifecycle_locked(ServerId id);
  // Whether a restart that will start the server is under way; with
  // lifecycle_mutex_ held.
  static bool restart_under_way(const Lifecycle& lifecycle) noexcept;
  void end_start(ServerId id, const StartFlight* flight) noexcept;
  void end_restart(ServerId id, const std::atomic<Cancel>* mark) noexcept;

  std::atomic<std::uint64_t> runs_count_{0};
  // The `handled` lock of each server's latest run.
  std::mutex run_ends_mutex_;
  std::unordered_map<ServerId, std::shared_ptr<core::RwLock>> run_ends_;
  std::mutex lifecycle_mutex_;
  std::unordered_map<ServerId, std::unique_ptr<Lifecycle>> lifecycles_;
};

}  // namespace hq::server
