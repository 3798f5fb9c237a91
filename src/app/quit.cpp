#include "app/quit.hpp"

#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "server/manager/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

namespace hq::app {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

core::Task<void> stop_one(std::shared_ptr<server::ServerManager> manager, server::ServerId id) {
  auto stopped = co_await manager->stop(id);
  if (!stopped) {
    log::get(log::kRoot).debug("stop before quitting failed", {{"id", id.to_string()}, {"error", stopped.error().message}});
  }
}

core::Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

// Kills the processes still in the table; their groups go with them.
core::Task<std::size_t> kill_remaining(server::ServerManager& manager) {
  return manager.processes().kill_all();
}

// Removes the port mappings of the server's game port and, with Geyser, of
// its Bedrock port; each gateway call keeps to its limits.
core::Task<void> unmap_server(std::shared_ptr<server::ServerManager> manager, server::ServerInstance server) {
  const auto& reachability = manager->services().reachability;
  const auto& config = server.config;
  const bool bedrock = config.edition == server::Edition::bedrock;
  co_await reachability->unmap_port(server.id, config.port, bedrock);
  if (config.edition == server::Edition::javageyser && config.bedrock_port) {
    co_await reachability->unmap_port(server.id, *config.bedrock_port, true);
  }
}

// The same for several servers at once.
core::Task<void> unmap_servers(std::shared_ptr<server::ServerManager> manager,
                               std::vector<server::ServerInstance> servers) {
  std::vector<core::TaskHandle> unmaps;
  for (const auto& server : servers) {
    auto unmap = [manager, server] { return unmap_server(manager, server); };
    unmaps.push_back(core::spawn(manager->executor(), unmap));
  }
  for (const auto& unmap : unmaps) {
    const auto exit = co_await unmap.join();
    (void)exit;
  }
}

}  // namespace

core::Task<void> stop_everything(std::shared_ptr<server::ServerManager> manager, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto servers = co_await manager->list();
  std::vector<server::ServerInstance> stopped;
  std::vector<core::TaskHandle> stops;
  for (const auto& server : servers) {
    if (server.status == server::ServerStatus::offline && !manager->is_running_now(server.id)) continue;
    stopped.push_back(server);
    auto stop = [manager, id = server.id] { return stop_one(manager, id); };
    stops.push_back(core::spawn(manager->executor(), stop));
  }
  if (!stops.empty()) {
    log::get(log::kRoot).info("stopping every server before quitting", {{"servers", stops.size()}});
  }
  for (const auto& stop : stops) {
    if (stop.is_finished()) continue;
    co_await (stop.join() || sleep_until(deadline));
  }
  // A stop that finished has had the end of its run handled, the removal of
  // the port mappings included; the mappings of the servers whose stop did
  // not finish are removed below, all at once.
  std::vector<server::ServerInstance> late;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (!stops[i].is_finished()) late.push_back(stopped[i]);
    stops[i].abort();
  }
  if (const auto killed = co_await kill_remaining(*manager); killed > 0) {
    log::get(log::kRoot).warn("servers that did not stop in time were ended", {{"servers", killed}});
  }

  co_await manager->save_registry();
  co_await unmap_servers(manager, std::move(late));
}

}  // namespace hq::app
