#include "app/discovery.hpp"

#include "core/log.hpp"
#include "supabase/discovery.hpp"

namespace hq::app {

core::Task<void> discovery(std::shared_ptr<server::AppState> state, std::uint16_t port) {
  auto options = supabase::system_discovery_options();
  options.host_id = state->host_id();
  options.client = state->cloud_client;
  options.mdns_name = state->mdns_name;
  options.port = port;
  options.access_token = [state] { return state->device_access_token(); };
  const auto ended = co_await supabase::discovery_task(std::move(options));
  if (!ended) log::get(log::kRoot).warn("LAN/device discovery did not fully start", {{"err", ended.error().message}});
}

}  // namespace hq::app
