// Stopping a server: a start under way cancelled and waited for, the
// readings of the world let go, "stop" on its console ahead of any command
// still waiting, a bounded wait for the exit watcher to see the process go, a
// forced end when it does not, the bounded wait for the end of the run to be
// handled, and the on-stop backup.

#include "server/backup/backup_run.hpp"
#include "server/manager/firewall_rules.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/network_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <string>

namespace hq::server {

namespace {

core::Task<void> unmap_after_forced_stop(std::shared_ptr<Reachability> reachability, ServerId id,
                                         std::shared_ptr<RunningServer> removed, ServerConfig config) {
  co_await unmap_server_ports(*reachability, id, removed->run, config);
  removed.reset();  // this run's end is handled
}

}  // namespace

core::Task<core::Status> ServerManager::stop(ServerId id) {
  processes_.cancel_restarts(id, ProcessTable::Cancel::stop);
  processes_.note_call(id);
  co_return co_await stop_as(id, ProcessTable::Cancel::stop);
}

core::Task<core::Status> ServerManager::stop_as(ServerId id, ProcessTable::Cancel why) {
  std::optional<ServerStatus> before;
  auto mark_stopping = [&before](ServerInstance& server) {
    before = server.status;
    if (server.status != ServerStatus::restarting) server.status = ServerStatus::stopping;
  };
  // A start under way is cancelled and has ended (failed, or with its
  // process in the table, which is then stopped) before anything else;
  // meanwhile the server reads "stopping".
  const std::shared_ptr<ProcessTable::StartFlight> start = processes_.cancel_start(id, why);
  co_await registry_.update_live(id, mark_stopping);
  if (start) {
    co_await start->ended();
    co_await registry_.update_live(id, mark_stopping);
  }
  auto put_status_back = [&before](ServerInstance& server) {
    if (before && server.status == ServerStatus::stopping) server.status = *before;
  };
  std::optional<ProcessTable::StopRequest> request = co_await processes_.request_stop(id);
  if (!request) {
    co_await registry_.update_live(id, put_status_back);
    // A start that the stop cancelled ended as a failed start does.
    if (start) co_return core::success();
    co_return core::Error("server is not running");
  }
  std::shared_ptr<ConsoleInput> input = std::move(request->input);
  std::shared_ptr<core::RwLock> handled = std::move(request->handled);

  // From here until the run has gone no backup or export begins reading its
  // world, and those reading it end first: the game saves at "stop".
  backup::WorldReaders::StopHold readers = world_readers_.hold_for_stop(id.to_string());
  co_await let_readers_go(readers);
  // A run that ended meanwhile gets no "stop".
  const std::optional<std::uint64_t> now_running = co_await processes_.run_of(id);
  const bool still_running = now_running == request->run;
  core::Status sent = core::success();
  bool not_read = false;
  // A game already told to stop (by another stop, or typed) may have gone
  // and no longer read this one: its end is waited for all the same.
  const bool told_before = input->stop_written();
  if (still_running) {
    std::string command = "stop";
    auto written = co_await input->write_line(std::move(command), ConsoleInput::Turn::first);
    sent = std::move(written.status);
    not_read = written.not_read;
  }
  // A process that does not take its input within the limit is stuck: it is
  // waited for and ended like one that ignores "stop".
  if (!sent && !not_read && !told_before) {
    readers.release();
    co_await registry_.update_live(id, put_status_back);
    co_return sent;
  }

  // Only this run is waited for and ended: a start that waited for its end
  // may have begun the next one.
  const std::shared_ptr<core::Clock> clock = options_.clock;
  for (int check = 0; still_running && check < options_.stop_checks; ++check) {
    co_await clock->sleep_for(options_.stop_check_period);
    const std::optional<std::uint64_t> checked = co_await processes_.run_of(id);
    if (checked != request->run) break;
  }

  std::optional<RunningServer> removed;
  std::optional<ServerInstance> killed;
  // The table stays held for writing until the record is reset: no run
  // begins meanwhile, and nothing of the run is written after the reset.
  if (auto taken = co_await processes_.take_for_forced_end(id, request->run)) {
    RunningServer& running = taken->running();
    running.stdin->close();  // the commands still waiting are dropped, not written
    running.child->kill();
    auto ended = co_await running.child->async_wait();
    (void)ended;
    running.backup_task.abort();
    // The exit watcher finds no process left to see end: its network clean-up happens here.
    co_await services_.reachability->stop_lan_broadcast(id);
    running.network_task.abort();
    services_.reachability->end_mapping_calls(id, running.run);
    std::optional<ServerInstance> copy;
    co_await registry_.update_live(id, [&copy](ServerInstance& server) {
      reset_after_run(server);
      copy = server;
    });
    if (copy) {
      auto rules = firewall_rules(copy->config);  // named: a temporary must not span the awaits
      for (auto& rule : rules) {
        co_await services_.reachability->remove_firewall_rule(id, std::move(rule.protocol), rule.port);
      }
    }
    if (copy && copy->config.discord_webhook_url) {
      services_.notices->notify_offline(*copy->config.discord_webhook_url, copy->config.name);
    }
    killed = std::move(copy);
    removed.emplace(std::move(*taken).release());
  }
  // Outside the process table's lock, and in a task of its own that holds
  // the run's `handling` until it is done: the gateway may take a while.
  if (killed) {
    auto node = std::make_shared<RunningServer>(std::move(*removed));
    auto unmap = [reachability = services_.reachability, id, node, config = killed->config] {
      return unmap_after_forced_stop(reachability, id, node, config);
    };
    core::spawn(executor_, unmap);
  }
  removed.reset();
  readers.release();  // the run has gone
  // Whoever removed the process (the exit watcher, normally) has finished
  // with the end of this run before the stop returns, or the run-end wait
  // has passed, so a start that follows adds its rules after these were
  // removed; the port mappings are removed by run.
  co_await wait_run_end(handled);
  auto backup = co_await run_backup(id, backup::GuardHolder::on_stop_backup);
  (void)backup;
  co_return core::success();
}

core::Task<void> ServerManager::let_readers_go(const backup::WorldReaders::StopHold& hold) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Kind = backup::WorldReaders::Kind;
  const std::shared_ptr<core::Clock> clock = options_.clock;
  const auto deadline = clock->now() + options_.stop_checks * options_.stop_check_period;
  // A backup that the game's save would tear is dropped; the on-stop
  // backup takes its place.
  for (const auto& reading : hold.readings()) {
    if (reading->kind() == Kind::scheduled_backup) reading->cancel();
  }
  for (const auto& reading : hold.readings()) {
    const auto ended = co_await (reading->ended() || clock->sleep_until(deadline));
    // An export that outlasts the wait is cut off.
    if (ended.index() == 1) reading->cancel();
  }
}

}  // namespace hq::server
