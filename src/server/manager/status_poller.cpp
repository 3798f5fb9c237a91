#include "server/manager/status_poller.hpp"

#include "core/interval.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/manager.hpp"
#include "server/ping/ping.hpp"

#include <algorithm>
#include <vector>

namespace hq::server {
namespace {

constexpr auto kPollPeriod = std::chrono::seconds(3);

struct PingTarget {
  ServerId id;
  std::uint16_t port = 0;
  bool bedrock = false;
};

core::Task<void> poll_forever(std::shared_ptr<AppState> state) {
  core::Interval timer(kPollPeriod, core::FirstTick::immediately);
  for (;;) {
    co_await timer.tick();
    co_await refresh_stats(*state->manager());
    co_await state->broadcast_servers();
  }
}

}  // namespace

core::Task<void> refresh_stats(ServerManager& manager) {
  std::vector<PingTarget> pings;
  {
    // Lock order: process table, sampler, server map (as the stop sequence).
    auto processes = co_await manager.process_table_lock().read();
    if (manager.process_table().empty()) co_return;
    auto sampler = co_await manager.sampler_lock().write();
    std::vector<std::uint32_t> pids;
    pids.reserve(manager.process_table().size());
    for (const auto& [id, running] : manager.process_table()) pids.push_back(running.pid);
    manager.sampler().refresh(pids);
    const float cpus = static_cast<float>(std::max<std::size_t>(1, manager.sampler().cpu_count()));
    const auto& processes_now = manager.process_table();
    auto targets = [&pings, &processes_now](const ServerRegistry::Map& servers) {
      for (const auto& [id, running] : processes_now) {
        const auto entry = servers.find(id);
        if (entry == servers.end() || entry->second.status != ServerStatus::online) continue;
        pings.push_back({id, entry->second.config.port, entry->second.config.edition == Edition::bedrock});
      }
    };
    co_await manager.registry().read_all(targets);
    const auto& sampler_now = manager.sampler();
    auto sampled = [&processes_now, &sampler_now, cpus](ServerRegistry::Map& servers) {
      for (const auto& [id, running] : processes_now) {
        const auto stats = sampler_now.process(running.pid);
        const auto entry = servers.find(id);
        if (!stats || entry == servers.end()) continue;
        entry->second.cpu_percent = std::min(stats->cpu_percent / cpus, 100.0f);
        entry->second.ram_used_mb = static_cast<std::uint32_t>(stats->memory_bytes >> 20);
      }
    };
    co_await manager.registry().update_all_live(sampled);
  }
  for (const auto& target : pings) {
    // No ?: around co_await: g++ 12 mishandles class temporaries made that way.
    std::optional<float> took;
    if (target.bedrock) {
      took = co_await ping::ping_raknet(target.port);
    } else {
      took = co_await ping::ping_tcp(target.port);
    }
    co_await manager.registry().update_live(target.id, [&took](ServerInstance& server) { server.ping_ms = took; });
  }
}

core::TaskHandle start_status_poller(std::shared_ptr<AppState> state) {
  const auto executor = state->manager()->executor();
  return core::spawn(executor, poll_forever(std::move(state)));
}

}  // namespace hq::server
