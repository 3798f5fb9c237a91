/*
 * Builds the discovery task from the system defaults plus the shared state's host id, cloud
 * client, mDNS name and the dashboard port, then runs it. A failed start-up is only logged as a
 * warning.
 */
#include "app/discovery.hpp"

#include "core/log.hpp"
#include "server/manager/app_state.hpp"
#include "supabase/discovery.hpp"

namespace hq::app {

DiscoveryTask system_discovery(std::uint16_t port) {
  return [port](std::shared_ptr<server::AppState> state) -> core::Task<core::Status> {
    auto options = supabase::system_discovery_options();
    options.host_id = state->host_id();
    options.client = state->cloud_client;
    options.mdns_name = state->mdns_name;
    options.port = port;
    // The lambda asks the state for the token on each call, so a token renewed later is seen. It
    // also keeps the state alive.
    options.access_token = [state] { return state->device_access_token(); };
    co_return co_await supabase::discovery_task(std::move(options));
  };
}

core::Task<void> run_discovery(DiscoveryTask task, std::shared_ptr<server::AppState> state) {
  const auto started = co_await task(std::move(state));
  if (!started) log::get(log::kRoot).warn("LAN/device discovery did not fully start", {{"err", started.error().message}});
}

}  // namespace hq::app
