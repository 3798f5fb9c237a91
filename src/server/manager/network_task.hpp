#pragma once
// The network side of a running server: its network status task (one per
// server process, ended with it), the removal of its port mappings, and the
// direct-connection check, which never leaves a port of a stopped server
// forwarded.

#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "server/manager/services.hpp"

#include <chrono>
#include <cstdint>

namespace hq::server {

class ServerManager;

// Removes the mappings of the server's game port and, for a Java server with
// Geyser, of its Bedrock port, that run `run` of the server made (a later
// run's mappings stay).
core::Task<void> unmap_server_ports(Reachability& reachability, ServerId id, std::uint64_t run,
                                    const ServerConfig& config);

// Removes every port mapping that `reachability` holds, giving the gateway
// at most `limit` (at exit; the run time must still be running): the calls
// still under way then are ended.
void unmap_ports_at_exit(const core::Executor& executor, Reachability& reachability, std::chrono::milliseconds limit);

// Maps the game port, looks up the public address and probes the server
// there. A mapping that outlives the server's process is removed again.
core::Task<DirectCheck> check_direct_connect(ServerManager& manager, ServerInstance server);

}  // namespace hq::server
