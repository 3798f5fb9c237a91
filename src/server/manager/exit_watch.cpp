// The exit watcher of each running server and the automatic restart after a
// crash.

#include "core/log.hpp"
#include "server/manager/firewall_rules.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/manager_log.hpp"
#include "server/manager/network_task.hpp"

namespace hq::server {

namespace {

// The exit code as the crash diagnosis reads it: none when a signal ended the
// process, which the signal then names.
std::optional<int> exit_code_of(const platform::ExitStatus& status) { return status.code; }
std::optional<int> signal_of(const platform::ExitStatus& status) {
  if (status.code || status.signal == 0) return std::nullopt;
  return status.signal;
}

}  // namespace

core::Task<void> watch_exit(std::weak_ptr<ServerManager> weak, ServerId id, std::uint64_t run) {
  std::optional<int> exit_code;
  std::optional<int> signal;
  for (;;) {
    std::shared_ptr<core::Clock> clock;
    std::chrono::milliseconds period{};
    {
      auto manager = weak.lock();
      if (!manager) co_return;
      clock = manager->options().clock;
      period = manager->options().watch_period;
    }
    co_await clock->sleep_for(period);
    auto manager = weak.lock();
    if (!manager) co_return;
    const ProcessTable::ExitCheck check = co_await manager->processes().check_exit(id, run);
    using State = ProcessTable::ExitCheck::State;
    // Gone: a forced stop took the run out. Unknown: the query failed, the
    // process is left as it is.
    if (check.state == State::gone || check.state == State::unknown) co_return;
    if (check.state == State::ended) {
      exit_code = exit_code_of(check.status);
      signal = signal_of(check.status);
      break;
    }
  }

  auto manager = weak.lock();
  if (!manager) co_return;
  const ManagerServices& services = manager->services();
  // A gateway still answering this run's mapping calls holds up nothing.
  services.reachability->end_mapping_calls(id, run);
  // Before the process leaves the table: a restart's start cannot begin
  // earlier, so this never ends the announcer of the next run.
  co_await services.reachability->stop_lan_broadcast(id);
  std::optional<RunningServer> removed = co_await manager->processes().end_run(id, run);
  if (!removed) co_return;
  // What the owner asks from now on is weighed against a restart after a crash.
  const std::uint64_t calls = manager->processes().calls(id);
  RunningServer& running = *removed;
  running.stdin->close();  // commands still waiting fail at once
  // A scheduled backup reading the world as the game went makes no archive.
  manager->world_readers().cancel(id.to_string(), backup::WorldReaders::Kind::scheduled_backup);
  running.backup_task.abort();
  running.network_task.abort();
  const bool requested = running.stop_asked();

  ServerInstance snapshot;
  auto ended = [&snapshot](ServerInstance& server) {
    reset_after_run(server);
    snapshot = server;
  };
  if (!co_await manager->registry().update_live(id, ended)) co_return;

  const ServerConfig& config = snapshot.config;
  auto rules = firewall_rules(config);  // named: a temporary must not span the awaits
  for (auto& rule : rules) {
    co_await services.reachability->remove_firewall_rule(id, std::move(rule.protocol), rule.port);
  }
  if (requested && config.discord_webhook_url) services.notices->notify_offline(*config.discord_webhook_url, config.name);
  // Last: a slow gateway may draw this out past the next start's wait.
  co_await unmap_server_ports(*services.reachability, id, running.run, config);

  if (requested) co_return;  // the end of the run is handled once `removed` goes
  // A start may follow from here on; the crash handling does not hold it up.
  running.handling.unlock();
  const bool restart = config.auto_restart_on_crash;
  co_await services.crash_handler->handle_crash(*manager, std::move(snapshot), exit_code, signal);
  if (restart) co_await manager->schedule_auto_restart(id, calls);
}

core::Task<bool> ServerManager::schedule_auto_restart(ServerId id, std::uint64_t calls) {
  if (!co_await processes_.note_restart(id, *options_.clock, options_.restart_window,
                                       options_.max_restarts_in_window)) {
    co_return false;
  }
  auto restart = [self = weak_from_this(), id, calls] { return auto_restart(self, id, calls); };
  core::spawn(executor_, restart);
  co_return true;
}

core::Task<void> auto_restart(std::weak_ptr<ServerManager> weak, ServerId id, std::uint64_t calls) {
  std::shared_ptr<core::Clock> clock;
  std::chrono::milliseconds delay{};
  {
    auto manager = weak.lock();
    if (!manager) co_return;
    clock = manager->options().clock;
    delay = manager->options().restart_delay;
  }
  co_await clock->sleep_for(delay);
  auto manager = weak.lock();
  if (!manager) co_return;
  // Made only if nobody started, stopped, restarted or deleted the server
  // since the crash, and auto-restart is still on.
  ProcessTable::StartRequest request;
  request.calls_seen = calls;
  auto started = co_await manager->start_as(id, request);
  if (!started) {
    manager_log().warn("auto-restart after crash failed", {{"id", id.to_string()}, {"error", started.error().message}});
  }
}

}  // namespace hq::server
