// Backup runs of the manager: the console of a running server as the backup
// engine needs it, one run under the server's guard, and the scheduled loop.

#include "core/interval.hpp"
#include "core/log.hpp"
#include "server/backup/backup_run.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/server_console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hq::server {

namespace {

namespace asio = boost::asio;

// Adapts a console receiver to the backup engine's subscription interface. It yields one line per
// call, or a timeout, a lag or a close.
class ReceiverSubscription final : public backup::ConsoleSubscription {
 public:
  explicit ReceiverSubscription(ConsoleReceiver receiver) : receiver_(std::move(receiver)) {}

  core::Task<backup::ConsoleRead> next_line(std::chrono::milliseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    using Outcome = backup::ConsoleRead::Outcome;
    // A fresh timer on each call gives every wait its own timeout.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // Whichever of the two finishes first wins, and the other is cancelled. Index 1 means the
    // timer fired first.
    auto first = co_await (receiver_.recv() || timer.async_wait(asio::use_awaitable));
    backup::ConsoleRead read;
    if (first.index() == 1) {
      read.outcome = Outcome::timed_out;
    } else if (auto& got = std::get<0>(first); got) {
      read.outcome = Outcome::line;
      read.text = std::move(*got);
    } else {
      // A failed receive is reported as lagged when the receiver fell behind the channel, and
      // otherwise as closed.
      read.outcome = got.is_lagged() ? Outcome::lagged : Outcome::closed;
    }
    co_return read;
  }

 private:
  ConsoleReceiver receiver_;
};

// The console of one running server, over the manager's commands and its
// console channel.
class ManagerConsole final : public backup::ConsoleCommands {
 public:
  // The manager is held by reference, so it must outlive this console.
  ManagerConsole(ServerManager& manager, ServerId id, ConsoleSender console)
      : manager_(manager), id_(id), console_(std::move(console)) {}

  core::Task<core::Status> send_command(std::string line) override {
    // Commands go through the manager by id rather than straight to the process.
    return manager_.send_command(id_, std::move(line));
  }
  std::unique_ptr<backup::ConsoleSubscription> subscribe_console() override {
    // Each call makes a new receiver, which sees only lines sent after it subscribes.
    return std::make_unique<ReceiverSubscription>(console_.subscribe());
  }

 private:
  ServerManager& manager_;
  ServerId id_;
  ConsoleSender console_;
};

}  // namespace

// Returns null when the process table has no console for the id, that is, when the server is not
// running.
core::Task<std::unique_ptr<backup::ConsoleCommands>> running_console(ServerManager& manager, ServerId id) {
  std::unique_ptr<backup::ConsoleCommands> console;
  if (auto sender = co_await manager.processes().console(id)) {
    console = std::make_unique<ManagerConsole>(manager, id, std::move(*sender));
  }
  co_return console;
}

core::Task<core::Result<std::optional<backup::CreatedArchive>>> ServerManager::run_backup(ServerId id,
                                                                                         backup::GuardHolder holder) {
  auto server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  // Disabled backups succeed with no archive and return before taking the guard, so they never
  // wait.
  if (!server->config.backup_enabled) co_return std::optional<backup::CreatedArchive>{};
  std::string key = id.to_string();
  // Waiting for the guard serializes this run with restores, emergency archives and starts of the
  // same server.
  auto lock = co_await guards_.acquire(std::move(key), holder);
  co_return co_await run_backup(id, lock);
}

core::Task<core::Result<std::optional<backup::CreatedArchive>>> ServerManager::run_backup(
    ServerId id, const backup::ServerLock& lock) {
  // The server is read again because its config may have changed while the caller waited for the
  // guard.
  auto server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  if (!server->config.backup_enabled) co_return std::optional<backup::CreatedArchive>{};
  backup::BackupTarget target;
  target.dir = server->dir;
  target.edition = server->config.edition == Edition::bedrock ? backup::BackupEdition::bedrock
                                                              : backup::BackupEdition::java;
  target.backup_enabled = server->config.backup_enabled;
  target.max_backups = server->config.max_backups;

  std::optional<ManagerConsole> console;
  std::optional<backup::WorldReaders::Reading> reading;
  if (auto sender = co_await processes_.console(id)) {
    // The game runs: its world is read as a scheduled backup's, which a stop
    // of the server under way leaves to the on-stop backup.
    reading = world_readers_.begin(id.to_string(), backup::WorldReaders::Kind::scheduled_backup);
    // An empty reading means a stop is under way, and the on-stop backup will take this run's
    // place.
    if (!reading) co_return core::Error("the server is being stopped; the on-stop backup takes this backup's place");
    console.emplace(*this, id, std::move(*sender));
  }
  backup::BackupRunContext context;
  context.server_id = id.to_string();
  // A null console tells the engine the server is stopped, so it backs up the world without any
  // console commands.
  context.console = console ? &*console : nullptr;
  context.reading = reading ? &*reading : nullptr;
  // The lambda copies the events sender, so it does not refer back to the manager.
  context.publish_event = [events = events_tx_](std::string event) { events.send(std::move(event)); };
  co_return co_await backup::run_backup(target, context, lock);
}

core::Task<void> scheduled_backup_loop(std::weak_ptr<ServerManager> weak, ServerId id, std::chrono::seconds period) {
  std::shared_ptr<core::Clock> clock;
  {
    // The manager is locked only long enough to read its clock, so the loop does not keep it alive
    // between ticks.
    auto manager = weak.lock();
    if (!manager) co_return;
    clock = manager->options().clock;
  }
  // The first backup comes one full period after the loop starts, not at once.
  core::Interval ticks(period, core::FirstTick::after_period, clock);
  for (;;) {
    co_await ticks.tick();
    // The manager is locked again on each tick, and the loop ends once the manager is gone.
    auto manager = weak.lock();
    if (!manager) co_return;
    auto made = co_await manager->run_backup(id, backup::GuardHolder::scheduled_backup);
    // A failed run is logged at debug level, and the loop goes on to the next tick.
    if (!made) log::get(log::kServerManager).debug("scheduled backup skipped", {{"id", id.to_string()}, {"err", made.error().message}});
  }
}

}  // namespace hq::server
