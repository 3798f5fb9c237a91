#include "server/manager/network_task.hpp"

#include "core/interval.hpp"
#include "server/manager/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace hq::server {
namespace {

// How long an aborted gateway call may take to end (libcurl looks at its
// stop about once a second).
constexpr std::chrono::seconds kCallEndGrace{2};

// The run of the server's process; none while it has none.
core::Task<std::optional<std::uint64_t>> current_run(ServerManager& manager, ServerId id) {
  return manager.processes().run_of(id);
}

// A gateway that does not answer in time keeps its mappings until their
// leases end: the abort at the limit ends the calls still under way.
core::Task<void> unmap_all_within(Reachability& reachability, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto unmap_all = [&reachability] { return reachability.unmap_all_ports(); };
  const auto executor = co_await boost::asio::this_coro::executor;
  const core::TaskHandle unmapping = core::spawn(executor, unmap_all);
  boost::asio::steady_timer timer(executor, limit);
  (void)co_await (unmapping.join() || timer.async_wait(boost::asio::use_awaitable));
  unmapping.abort();
  (void)co_await unmapping.join();
}

}  // namespace

core::Task<void> network_status_loop(std::weak_ptr<ServerManager> weak, ServerId id) {
  std::shared_ptr<core::Clock> clock;
  std::chrono::seconds period{};
  {
    auto manager = weak.lock();
    if (!manager) co_return;
    clock = manager->options().clock;
    period = manager->options().network_status_period;
  }
  core::Interval ticks(period, core::FirstTick::immediately, clock);
  std::optional<std::uint64_t> run;
  for (;;) {
    co_await ticks.tick();
    auto manager = weak.lock();
    if (!manager) co_return;
    const auto now = co_await current_run(*manager, id);
    if (!now || (run && *run != *now)) co_return;  // the process this task belongs to has gone
    run = now;
    auto server = co_await manager->get(id);
    if (!server) co_return;
    auto status = co_await manager->services().reachability->refresh_run_network_status(std::move(*server), *run);
    if (!status) continue;
    auto learned = [&status](ServerInstance& record) {
      record.upnp_external_address = std::move(status->upnp_external_address);
      record.recommended_method = std::move(status->recommended_method);
    };
    co_await manager->registry().update_live(id, learned);
  }
}

core::Task<void> unmap_server_ports(Reachability& reachability, ServerId id, std::uint64_t run,
                                    const ServerConfig& config) {
  const bool bedrock = config.edition == Edition::bedrock;
  co_await reachability.unmap_run_port(id, run, config.port, bedrock);
  if (config.edition == Edition::javageyser && config.bedrock_port) {
    co_await reachability.unmap_run_port(id, run, *config.bedrock_port, true);
  }
}

void unmap_ports_at_exit(const core::Executor& executor, Reachability& reachability, std::chrono::milliseconds limit) {
  auto done = boost::asio::co_spawn(executor, unmap_all_within(reachability, limit), boost::asio::use_future);
  (void)done.wait_for(limit + kCallEndGrace);
}

core::Task<DirectCheck> check_direct_connect(ServerManager& manager, ServerInstance server) {
  const ServerId id = server.id;
  const std::uint16_t port = server.config.port;
  const bool udp = server.config.edition == Edition::bedrock;
  Reachability& reachability = *manager.services().reachability;
  // The check's mapping belongs to the run that is under way, or to a number
  // of its own while the server is stopped; a run started meanwhile maps
  // under a later number, which the removal below leaves alone.
  const auto running = co_await current_run(manager, id);
  const std::uint64_t run = running ? *running : manager.processes().new_run_number();
  DirectCheck check = co_await reachability.check_run_direct_connect(std::move(server), run);
  // A stopped server keeps no port forwarded; when its process ended during
  // the check, the exit watcher's removal may already have run.
  if (check.mapped && !co_await current_run(manager, id)) co_await reachability.unmap_run_port(id, run, port, udp);
  co_return check;
}

}  // namespace hq::server
