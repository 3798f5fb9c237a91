#include "app/discovery.hpp"

#include "core/log.hpp"

namespace hq::app {

DiscoveryTask placeholder_discovery() {
  return [](std::shared_ptr<server::AppState>) -> core::Task<core::Status> {
    log::get(log::kSupabaseDiscovery).debug("LAN and cloud discovery are not available in this build");
    co_return core::success();
  };
}

core::Task<void> run_discovery(DiscoveryTask task, std::shared_ptr<server::AppState> state) {
  const auto started = co_await task(std::move(state));
  if (!started) log::get(log::kRoot).warn("LAN/device discovery did not fully start", {{"err", started.error().message}});
}

}  // namespace hq::app
