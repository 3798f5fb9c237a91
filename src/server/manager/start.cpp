// Starting a server: its claim, the server's guard, the pre-start backup,
// the Java preparation, the launch and the per-process tasks.

#include "core/log.hpp"
#include "core/stop_after.hpp"
#include "server/limits/launch_command.hpp"
#include "server/limits/resource_limits.hpp"
#include "server/manager/firewall_rules.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/manager_log.hpp"
#include "server/manager/missing_folder.hpp"
#include "server/manager/network_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadyStarting = "server is already starting or running";

// What the launch needs of the record, copied while the map is locked.
struct LaunchValues {
  fs::path dir;
  Edition edition = Edition::java;
  std::string version;
  std::uint32_t ram_mb = 0;
  std::optional<std::uint8_t> cpu_limit_percent;
  std::uint64_t backup_interval_secs = 0;
  std::uint32_t java_major = 0;
  Loader loader = Loader::vanilla;
};

// A file of the folder's launch layout that is not there.
core::Status check_java_files(const fs::path& dir) {
  auto layout = launch::read_launch_layout(dir);
  if (!layout) return std::move(layout).error();
  for (const auto& name : launch::launch_files(*layout)) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) {
      return core::Error(fmt::format(
          "{} is missing from the server folder. Put it back into {}, or create the server again.", name, dir.string()));
    }
  }
  return core::success();
}

// A launch the system refused, told as what is wrong and what to do; the
// system's own text only when nothing more is known.
core::Error launch_failure(const platform::Command& command, Edition edition, std::uint32_t java_major,
                           const core::Error& system) {
  std::error_code ec;
  if (!command.working_dir.empty() && !fs::is_directory(command.working_dir, ec)) {
    return missing_server_folder(command.working_dir);
  }
  const std::string program = command.program.string();
  const bool bedrock = edition == Edition::bedrock;
  const std::string name = bedrock ? command.program.filename().string() : std::string("Java");
  if (program.find('/') == std::string::npos) {
    if (!bedrock) {
      return core::Error(fmt::format(
          "Java could not be started: no \"{}\" program was found in PATH. Install Java {} and start the server again.",
          program, java_major));
    }
  } else if (!fs::exists(command.program, ec)) {
    if (bedrock) {
      return core::Error(fmt::format(
          "{} is missing from the server folder. Put the Bedrock Dedicated Server's files back into {}, or create "
          "the server again.",
          name, command.working_dir.string()));
    }
    return core::Error(fmt::format(
        "Java could not be started: {} is missing. Start the server again to reinstall its Java {} runtime, or "
        "install Java {}.",
        program, java_major, java_major));
  } else if (!fs::is_regular_file(command.program, ec) || ::access(program.c_str(), X_OK) != 0) {
    if (bedrock) {
      return core::Error(fmt::format(
          "{} in the server folder cannot be run ({}). Make it executable, for example with chmod +x {}.", name,
          system.message, name));
    }
    return core::Error(fmt::format("Java could not be started: {} cannot be run ({}).", program, system.message));
  }
  return core::Error(fmt::format("The server program could not be started: {}.", system.message));
}

}  // namespace

core::Task<core::Result<ConsoleReceiver>> ServerManager::start(ServerId id) {
  processes_.note_call(id);
  const ProcessTable::StartRequest request;
  auto started = co_await start_as(id, request);
  if (!started) co_return started.error();
  co_return std::move(**started);  // only an automatic restart is declined
}

core::Task<core::Result<std::optional<ConsoleReceiver>>> ServerManager::start_as(ServerId id,
                                                                                 ProcessTable::StartRequest request) {
  using State = ProcessTable::StartFound::State;
  ProcessTable::StartFound found = co_await processes_.claim_start(id, request);
  // A run whose stop was asked for ends first (within the stop's own
  // waits); then the server starts anew.
  if (found.state == State::stopping) {
    const std::shared_ptr<core::RwLock> handled = found.handled;
    const bool ended = co_await wait_for_run_end(handled, stop_waits());
    if (ended) found = co_await processes_.claim_start(id, request);
  }
  std::optional<std::string> declined;
  switch (found.state) {
    case State::running:
      co_return std::move(found.console);
    case State::stopping:
    case State::busy:
      co_return core::Error(std::string(kAlreadyStarting));
    case State::declined:
      declined = "the server was started, stopped, restarted or deleted meanwhile";
      break;
    case State::claimed:
      break;
  }
  if (!declined) {
    auto claim_status = [&request, &declined](ServerInstance& server) {
      if (request.calls_seen && !server.config.auto_restart_on_crash) {
        declined = "auto-restart was turned off";
        return;
      }
      // A restart's own start keeps its status until the server is online.
      if (!request.restart || server.status != ServerStatus::restarting) server.status = ServerStatus::starting;
    };
    if (!co_await registry_.update_live(id, claim_status)) co_return core::Error("no such server");
  }
  if (declined) {
    manager_log().info("the automatic restart after the crash was not made: " + *declined, {{"id", id.to_string()}});
    co_return std::optional<ConsoleReceiver>();
  }
  const ProcessTable::StartClaim& claim = *found.claim;

  // Nothing else works on the world until the process is in the table: a
  // backup, restore, import or world deletion under way is waited for.
  std::string key = id.to_string();
  std::optional<backup::ServerLock> guard = co_await guards_.acquire(std::move(key), backup::GuardHolder::start);
  core::Result<ConsoleReceiver> started = core::Error(std::string(kAlreadyStarting));
  if (auto console = co_await processes_.subscribe_console(id)) {
    started = std::move(*console);
  } else {
    // The end of the last run first: its clean-up removes rules and
    // mappings by the names this run adds again, and posts its offline
    // notice.
    co_await previous_run_handled(id);
    started = co_await launch(id, guard, claim);
    if (!started) {
      const auto record = co_await get(id);
      if (!record || claim.cancelled() == ProcessTable::Cancel::deletion) started = core::Error("no such server");
      co_await reset_after_failed_start(id);
    }
  }
  guard.reset();
  if (!started) co_return started.error();
  co_return std::optional<ConsoleReceiver>(std::move(*started));
}

std::chrono::milliseconds ServerManager::stop_waits() const {
  return 2 * options_.stop_checks * options_.stop_check_period + options_.run_end_wait;
}

core::Task<bool> ServerManager::wait_for_run_end(std::shared_ptr<core::RwLock> handled,
                                                 std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!handled || handled->try_read()) co_return true;
  const auto outcome = co_await (handled->read() || options_.clock->sleep_for(limit));
  co_return outcome.index() == 0;
}

core::Task<void> ServerManager::previous_run_handled(ServerId id) {
  co_await wait_run_end(processes_.last_run_end(id));
}

core::Task<void> ServerManager::wait_run_end(std::shared_ptr<core::RwLock> handled) {
  // What is left of it goes on by itself: the port mappings are removed by
  // run, so the removal never takes away the next run's.
  const bool ended = co_await wait_for_run_end(handled, options_.run_end_wait);
  if (!ended) manager_log().debug("the end of the last run is still being handled; going on");
}

core::Task<void> ServerManager::reset_after_failed_start(ServerId id) {
  co_await registry_.update_live(id, [](ServerInstance& server) { server.status = ServerStatus::offline; });
}

core::Task<core::Result<ConsoleReceiver>> ServerManager::launch(ServerId id, std::optional<backup::ServerLock>& guard,
                                                               const ProcessTable::StartClaim& claim) {
  // Asked after each step that may take a while, and just before the spawn.
  auto cancelled = [&claim]() -> core::Status {
    if (claim.cancelled() == ProcessTable::Cancel::none) return core::success();
    return core::Error(std::string(kStartCancelledByStop));
  };
  if (auto go_on = cancelled(); !go_on) co_return go_on.error();
  auto backup = co_await run_backup(id, *guard);
  (void)backup;  // a start goes on whatever the pre-start backup did
  if (auto go_on = cancelled(); !go_on) co_return go_on.error();

  LaunchValues values;
  std::optional<ServerInstance> clone = co_await registry_.get(id);
  if (!clone) co_return core::Error("no such server");
  {
    const ServerInstance& server = *clone;
    values = LaunchValues{server.dir,
                          server.config.edition,
                          server.config.version,
                          server.config.ram_mb,
                          server.config.cpu_limit_percent,
                          server.config.backup_interval_secs,
                          server.config.java_major,
                          server.config.loader};
  }

  {
    std::error_code ec;
    if (!fs::is_directory(values.dir, ec)) co_return missing_server_folder(values.dir);
  }

  platform::Command command;
  std::uint32_t java_major = values.java_major;
  if (values.edition == Edition::bedrock) {
    command = launch::bedrock_command(values.dir);
  } else {
    // Refused before anything is downloaded: the heap arguments cannot be formed.
    if (auto check = launch::java_command("java", values.dir, values.ram_mb); !check) co_return check.error();

    std::uint32_t major = values.java_major;
    {
      // Any failure of the look-up, running out of time included, keeps the
      // configured major.
      const core::StopAfter bound(executor_, options_.java_lookup_limit);
      std::string version = values.version;
      auto required = co_await services_.provisioning->required_java_major(std::move(version), bound.token());
      if (required) major = *required;
    }
    if (major != values.java_major) {
      // What the start found: a live write, saved at once.
      co_await registry_.update_live(id, [major](ServerInstance& server) { server.config.java_major = major; });
      co_await save_registry();
    }
    if (auto runtime = co_await services_.provisioning->ensure_java_runtime(major); !runtime) {
      co_return runtime.error();
    }
    if (auto go_on = cancelled(); !go_on) co_return go_on.error();
    java_major = major;
    ServerInstance entry = std::move(*clone);
    const auto work_journal = journal(entry);
    const core::StopAfter bound(executor_, options_.dependency_pass_limit);
    auto fetched =
        co_await services_.mod_resolver->install_missing_dependencies(std::move(entry), *work_journal, bound.token());
    if (!fetched.empty()) {
      manager_log().info("auto-installed missing mod dependencies before start",
                    {{"server", id.to_string()}, {"fetched", fmt::format("{}", fmt::join(fetched, ", "))}});
    }
    if (bound.expired()) {
      manager_log().warn("the missing-dependency pass ran out of time; the server starts with the mods it has",
                    {{"server", id.to_string()},
                     {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      options_.dependency_pass_limit).count()}});
    }
    if (auto go_on = cancelled(); !go_on) co_return go_on.error();
    if (auto present = check_java_files(values.dir); !present) co_return present.error();
    auto java =
        launch::java_server_command(services_.provisioning->resolve_java_binary(major), values.dir, values.ram_mb);
    if (!java) co_return java.error();
    command = std::move(java).value();
  }

  // A settings or LAN change that a kill (or a failed take-back) left
  // unfinished reaches server.properties before the game reads it.
  co_await settings_.finish_marked_changes(id);
  if (auto go_on = cancelled(); !go_on) co_return go_on.error();
  auto spawned =
      platform::Process::spawn(command, resource_limits::limited_spawn(values.ram_mb, values.cpu_limit_percent));
  if (!spawned) co_return launch_failure(command, values.edition, java_major, spawned.error());
  auto child = std::make_unique<platform::Process>(std::move(spawned).value());
  if (auto ended = child->try_wait(); !ended || ended->has_value()) co_return core::Error("process exited immediately");

  const std::uint32_t pid = child->pid();
  auto pipe = std::make_shared<platform::PipeWriter>(executor_, child->take_stdin());
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto stdin = std::make_shared<ConsoleInput>(std::move(pipe), options_.command_write_limit, stop_requested,
                                              command_words(values.loader));
  platform::LineReader out(executor_, child->take_stdout());
  platform::LineReader err(executor_, child->take_stderr());
  ConsoleSender console = core::make_history_broadcast(kConsoleCapacity, kConsoleHistoryBytes);
  ConsoleReceiver first = console.subscribe();

  const std::weak_ptr<ServerManager> self = weak_from_this();
  auto read_out = [reader = std::move(out), self, sender = console, id]() mutable {
    return process_console_lines(std::move(reader), self, std::move(sender), id);
  };
  core::spawn(executor_, std::move(read_out));
  auto read_err = [reader = std::move(err), sender = console]() mutable {
    return forward_console_lines(std::move(reader), std::move(sender));
  };
  core::spawn(executor_, std::move(read_err));

  const auto period = std::max(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                                   std::min<std::uint64_t>(values.backup_interval_secs, 1ULL << 40))),
                               options_.min_backup_period);
  auto backups = [self, id, period] { return scheduled_backup_loop(self, id, period); };
  RunningServer running{std::move(child), pid, std::move(stdin), console, std::move(stop_requested),
                        core::spawn(executor_, backups)};
  const std::uint64_t run = co_await processes_.begin_run(id, std::move(running));
  guard.reset();  // the process is in the table: whatever waits for the guard finds it
  starts_tx_.send(id);
  co_await finish_start(id);

  auto watch = [self, id, run] { return watch_exit(self, id, run); };
  core::spawn(executor_, watch);
  auto network = [self, id] { return network_status_loop(self, id); };
  core::TaskHandle network_task = core::spawn(executor_, network);
  co_await processes_.attach_network_task(id, run, network_task);
  co_return std::move(first);
}

// Marks the launched server online and starts its network side.
core::Task<void> ServerManager::finish_start(ServerId id) {
  co_await registry_.update_live(id, [](ServerInstance& server) { server.pending_join_requests.clear(); });
  std::optional<ServerInstance> snapshot;
  co_await registry_.update_live(id, [&snapshot](ServerInstance& server) {
    server.status = ServerStatus::online;
    server.last_started_at = codec::Timestamp::now();
    server.restart_recommended = false;
    server.restart_reason.reset();
    snapshot = server;
  });
  if (!snapshot) co_return;
  const ServerConfig& config = snapshot->config;
  if (config.discord_webhook_url) {
    auto address = services_.reachability->local_ipv4();
    services_.notices->notify_online(*config.discord_webhook_url, config.name,
                                     address ? *address : std::string("this host"), config.port);
  }
  if (config.lan_broadcast_enabled) {
    ServerInstance announced = *snapshot;
    co_await services_.reachability->start_lan_broadcast(std::move(announced));
  }
  auto rules = firewall_rules(config);  // named: a temporary must not span the awaits
  for (auto& rule : rules) {
    auto added = co_await services_.reachability->add_firewall_rule(std::move(rule.protocol), id, rule.port);
    (void)added;  // a firewall that cannot be changed never fails a start
  }
}

}  // namespace hq::server
