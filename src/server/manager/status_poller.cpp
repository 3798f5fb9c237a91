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
  std::uint64_t run = 0;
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
    // The process table and the sampler stay held while the records take
    // the figures (lock order: process table, sampler, registry), so that
    // no figure reaches the record of a run that has ended.
    const ProcessTable::Sampled sampled = co_await manager.processes().sample();
    const auto& runs = sampled.runs();
    if (runs.empty()) co_return;
    auto targets = [&pings, &runs](const ServerRegistry::Map& servers) {
      for (const auto& run : runs) {
        const auto entry = servers.find(run.id);
        if (entry == servers.end() || entry->second.status != ServerStatus::online) continue;
        pings.push_back({run.id, run.run, entry->second.config.port, entry->second.config.edition == Edition::bedrock});
      }
    };
    co_await manager.registry().read_all(targets);
    const float cpus = static_cast<float>(sampled.cpus());
    auto figures = [&runs, cpus](ServerRegistry::Map& servers) {
      for (const auto& run : runs) {
        const auto entry = servers.find(run.id);
        if (!run.stats || entry == servers.end()) continue;
        entry->second.cpu_percent = std::min(run.stats->cpu_percent / cpus, 100.0f);
        entry->second.ram_used_mb = static_cast<std::uint32_t>(run.stats->memory_bytes >> 20);
      }
    };
    co_await manager.registry().update_all_live(figures);
  }
  for (const auto& target : pings) {
    // No ?: around co_await: g++ 12 mishandles class temporaries made that way.
    std::optional<float> took;
    if (target.bedrock) {
      took = co_await ping::ping_raknet(target.port);
    } else {
      took = co_await ping::ping_tcp(target.port);
    }
    // Written only while the run that was pinged is still in the table: the
    // end of a run takes it out before it resets the record.
    const auto still_running = co_await manager.processes().hold_run(target.id, target.run);
    if (!still_running) continue;
    co_await manager.registry().update_live(target.id, [&took](ServerInstance& server) { server.ping_ms = took; });
  }
}

core::TaskHandle start_status_poller(std::shared_ptr<AppState> state) {
  const auto executor = state->manager()->executor();
  return core::spawn(executor, poll_forever(std::move(state)));
}

}  // namespace hq::server
