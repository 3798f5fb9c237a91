#pragma once
// The discovery task's place in the start-up: advertising the host on the
// local network and the cloud heartbeat run behind this small interface.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace hq::server {
class AppState;
}

namespace hq::app {

// Runs for the life of the program; returns only when its start-up fails,
// with the reason.
using DiscoveryTask = std::function<core::Task<core::Status>(std::shared_ptr<server::AppState>)>;

// mDNS advertising of the dashboard on `port` and the cloud heartbeat, over
// the system's responder and the shared state's cloud client and token.
DiscoveryTask system_discovery(std::uint16_t port);

// Runs `task`; a failed start-up logs the warning "LAN/device discovery did
// not fully start" with the reason in `err`.
core::Task<void> run_discovery(DiscoveryTask task, std::shared_ptr<server::AppState> state);

}  // namespace hq::app
