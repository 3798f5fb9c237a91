/*
 * Implements the local-network half of reachability: LAN announcers and host firewall rules, while
 * unmap_port and refresh_network_status do nothing and local_ipv4 always fails. Every public task
 * first awaits workers(), which builds the broadcaster and firewall queue once, under the mutex,
 * on the executor beneath the first caller's strands. Firewall changes are posted as jobs to a
 * serial queue keyed by server id, so each server's additions and removals run in order while the
 * caller returns at once; a failed change is only logged at debug level.
 */
#include "server/manager/local_network.hpp"

#include "core/log.hpp"
#include "core/serial_queues.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

namespace hq::server {
namespace {

namespace asio = boost::asio;

// The run time's own executor rather than the calling task's strand, so
// background work does not queue behind whoever called first.
core::Executor base_executor(core::Executor executor) {
  // Strips nested strands over core::Executor one layer at a time until what remains is not such a
  // strand.
  while (const auto* strand = executor.target<asio::strand<core::Executor>>()) {
    core::Executor inner = strand->get_inner_executor();
    executor = std::move(inner);
  }
  // A strand sitting directly on an io_context executor is unwrapped once more; any other executor
  // is returned unchanged.
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// change_firewall drops any other spelling, such as "tcp", without posting a job.
bool known_protocol(std::string_view protocol) { return protocol == "TCP" || protocol == "UDP"; }

}  // namespace

struct LocalNetwork::Workers {
  Workers(const core::Executor& executor, const LocalNetworkOptions& options)
      : broadcaster(executor, options.sender, options.clock), firewall_queue(executor) {}
  lan_broadcast::LanBroadcaster broadcaster;
  core::SerialQueues firewall_queue;
};

std::string firewall_rule_name(ServerId id, std::string_view protocol, std::uint16_t port) {
  return fmt::format("Hollowquill {} {} {}", id.to_string(), protocol, port);
}

LocalNetwork::LocalNetwork(LocalNetworkOptions options) : options_(std::move(options)) {
  if (!options_.firewall) options_.firewall = platform::host_firewall();
  if (!options_.sender) options_.sender = lan_broadcast::system_sender();
  if (!options_.clock) options_.clock = core::default_clock();
}

LocalNetwork::~LocalNetwork() = default;

core::Task<LocalNetwork::Workers*> LocalNetwork::workers() {
  const core::Executor executor = base_executor(co_await asio::this_coro::executor);
  std::lock_guard lock(mutex_);
  // Only the first call builds the workers, on its executor; later callers get the same pointer
  // whatever executor they run on.
  if (!workers_) workers_ = std::make_unique<Workers>(executor, options_);
  co_return workers_.get();
}

core::Result<std::string> LocalNetwork::local_ipv4() { return core::Error("no local IPv4 look-up here"); }

core::Task<void> LocalNetwork::start_lan_broadcast(ServerInstance server) {
  Workers* work = co_await workers();
  co_await work->broadcaster.start(server.id, lan_broadcast::Announced::of(server));
}

core::Task<void> LocalNetwork::stop_lan_broadcast(ServerId id) {
  Workers* work = co_await workers();
  co_await work->broadcaster.stop(id);
}

core::Task<std::size_t> LocalNetwork::announcers() {
  Workers* work = co_await workers();
  co_return co_await work->broadcaster.count();
}

core::Task<core::Status> LocalNetwork::add_firewall_rule(std::string protocol, ServerId id, std::uint16_t port) {
  (void)co_await workers();
  // The success returned only means the job was queued; whether the rule was added shows only in
  // the debug log.
  change_firewall(id, std::move(protocol), port, true);
  co_return core::success();
}

core::Task<void> LocalNetwork::remove_firewall_rule(ServerId id, std::string protocol, std::uint16_t port) {
  (void)co_await workers();
  change_firewall(id, std::move(protocol), port, false);
}

void LocalNetwork::change_firewall(ServerId id, std::string protocol, std::uint16_t port, bool add) {
  if (!known_protocol(protocol)) return;
  platform::FirewallRule rule{firewall_rule_name(id, protocol, port), std::move(protocol), port};
  auto job = [firewall = options_.firewall, rule = std::move(rule), add]() -> core::Task<void> {
    // Copied so the captured rule's name can still be read for the log line after the move.
    platform::FirewallRule change = rule;
    core::Status done = core::success();
    if (add) {
      done = co_await firewall->add_rule(std::move(change));
    } else {
      done = co_await firewall->remove_rule(std::move(change));
    }
    if (!done) {
      log::get(log::kServerManager)
          .debug(add ? "firewall rule not added" : "firewall rule not removed",
                 {{"rule", rule.name}, {"err", done.error().message}});
    }
  };
  std::lock_guard lock(mutex_);
  // workers_ is set here because both callers await workers() before calling this.
  workers_->firewall_queue.post(id.to_string(), std::move(job));
}

std::size_t LocalNetwork::pending_firewall_changes() const {
  std::lock_guard lock(mutex_);
  // Zero before any call has built the workers.
  return workers_ ? workers_->firewall_queue.pending() : 0;
}

core::Task<void> LocalNetwork::unmap_port(ServerId /*id*/, std::uint16_t /*port*/, bool /*udp*/) { co_return; }

core::Task<std::optional<NetworkStatus>> LocalNetwork::refresh_network_status(ServerInstance /*server*/) {
  co_return std::nullopt;
}

std::shared_ptr<Reachability> local_network_service(LocalNetworkOptions options) {
  return std::make_shared<LocalNetwork>(std::move(options));
}

}  // namespace hq::server
