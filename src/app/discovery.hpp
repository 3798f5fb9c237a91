#pragma once
// The discovery task of the application: mDNS advertising of the dashboard
// and the cloud heartbeat, over the shared state.

#include "core/runtime.hpp"
#include "server/manager/app_state.hpp"

#include <cstdint>
#include <memory>

namespace hq::app {

// Runs for the whole run; a failed start-up is logged as the warning
// "LAN/device discovery did not fully start" and ends the task.
core::Task<void> discovery(std::shared_ptr<server::AppState> state, std::uint16_t port);

}  // namespace hq::app
