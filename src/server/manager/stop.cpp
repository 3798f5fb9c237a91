// Stopping a server: "stop" on its console ahead of any command still
// waiting, a bounded wait for the exit watcher to see the process go, a
// forced end when it does not, the bounded wait for the end of the run to be
// handled, and the on-stop backup.

#include "server/manager/firewall_rules.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/network_task.hpp"

namespace hq::server {

namespace {

core::Task<void> unmap_after_forced_stop(std::shared_ptr<Reachability> reachability, ServerId id,
                                         std::shared_ptr<RunningServer> removed, ServerConfig config) {
  co_await unmap_server_ports(*reachability, id, removed->run, config);
  removed.reset();  // this run's end is handled
}

}  // namespace

core::Task<core::Status> ServerManager::stop(ServerId id) {
  std::optional<ServerStatus> before;
  co_await registry_.update_live(id, [&before](ServerInstance& server) {
    before = server.status;
    if (server.status != ServerStatus::restarting) server.status = ServerStatus::stopping;
  });
  std::shared_ptr<ConsoleInput> input;
  std::shared_ptr<core::RwLock> handled;
  if (auto request = co_await processes_.request_stop(id)) {
    input = std::move(request->input);
    handled = std::move(request->handled);
  }
  core::Status sent = core::Error("server is not running");
  bool not_read = false;
  if (input) {
    std::string command = "stop";
    auto written = co_await input->write_line(std::move(command), ConsoleInput::Turn::first);
    sent = std::move(written.status);
    not_read = written.not_read;
  }
  // A process that does not take its input within the limit is stuck: it is
  // waited for and ended like one that ignores "stop".
  if (!sent && !not_read) {
    co_await registry_.update_live(id, [&before](ServerInstance& server) {
      if (before && server.status == ServerStatus::stopping) server.status = *before;
    });
    co_return sent;
  }

  const std::shared_ptr<core::Clock> clock = options_.clock;
  for (int check = 0; check < options_.stop_checks; ++check) {
    co_await clock->sleep_for(options_.stop_check_period);
    if (!co_await processes_.is_running(id)) break;
  }

  std::optional<RunningServer> removed;
  std::optional<ServerInstance> killed;
  // The table stays held for writing until the record is reset: no run
  // begins meanwhile, and nothing of the run is written after the reset.
  if (auto taken = co_await processes_.take_for_forced_end(id)) {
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
  // Whoever removed the process (the exit watcher, normally) has finished
  // with the end of this run before the stop returns, or the run-end wait
  // has passed, so a start that follows adds its rules after these were
  // removed; the port mappings are removed by run.
  co_await wait_run_end(handled);
  auto backup = co_await run_backup(id, backup::GuardHolder::on_stop_backup);
  (void)backup;
  co_return core::success();
}

}  // namespace hq::server
