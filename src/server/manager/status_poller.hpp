#pragma once
// The status poller: every 3 seconds it samples CPU and memory of each server
// process, checks whether each online server answers on its game port, and
// publishes the whole server list on the status channel.

#include "core/runtime.hpp"
#include "core/task_handle.hpp"

#include <memory>

namespace hq::server {

class AppState;
class ServerManager;

// One sampling and pinging pass over the running servers.
core::Task<void> refresh_stats(ServerManager& manager);

// Starts the poller once for the application's lifetime.
core::TaskHandle start_status_poller(std::shared_ptr<AppState> state);

}  // namespace hq::server
