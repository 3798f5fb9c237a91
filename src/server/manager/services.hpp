#pragma once
// What the server manager needs of the other subsystems: provisioning, the mod
// resolver, reachability (LAN announcements, firewall rules, port mappings,
// the local address), Discord notices and the crash handling. Each is a small
// interface so the lifecycle runs before, and independently of, the
// subsystems that implement them; `placeholder_services()` does the least
// each service must and says so in the debug log.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_instance.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hq::server::backup {
class WorkJournal;
}

namespace hq::server {

class ServerManager;

class Provisioning {
 public:
  virtual ~Provisioning() = default;
  // The Java major version a game version needs; any failure is an error
  // (the start then keeps the configured major). A stop requested on `stop`
  // ends the look-up's requests at once.
  virtual core::Task<core::Result<std::uint32_t>> required_java_major(std::string version,
                                                                      std::stop_token stop) = 0;
  // Installs the managed runtime of `major` when it is missing.
  virtual core::Task<core::Status> ensure_java_runtime(std::uint32_t major) = 0;
  // The launcher to start for `major`: the managed one, or "java" from PATH.
  virtual std::filesystem::path resolve_java_binary(std::uint32_t major) = 0;
};

class ModResolver {
 public:
  virtual ~ModResolver() = default;
  // Installs the missing required dependencies of a Fabric or Forge server's
  // mods; the names of what it fetched. Never fails. A stop requested on
  // `stop` ends its requests at once and the pass with what it has written.
  // Downloads into a mods folder that is a link are recorded in `journal`,
  // the server's, which the caller holds until the pass is over.
  virtual core::Task<std::vector<std::string>> install_missing_dependencies(ServerInstance server,
                                                                           backup::WorkJournal& journal,
                                                                           std::stop_token stop) = 0;
};

// Addresses written into a server's record by a network status pass.
struct NetworkStatus {
  std::optional<std::string> upnp_external_address;
  std::optional<std::string> recommended_method;
};

// The direct-connection half of a network check.
struct DirectCheck {
  // The public IPv4 address the echo services see; none when none answered.
  std::optional<std::string> public_address;
  // The check's own UPnP mapping was made and confirmed.
  bool mapped = false;
  // The server answered at the public address.
  bool reachable = false;
};

class Reachability {
 public:
  virtual ~Reachability() = default;
  // The machine's local IPv4 address as dotted text.
  virtual core::Result<std::string> local_ipv4() = 0;
  virtual core::Task<void> start_lan_broadcast(ServerInstance server) = 0;
  virtual core::Task<void> stop_lan_broadcast(ServerId id) = 0;
  // `protocol` is "TCP" or "UDP".
  virtual core::Task<core::Status> add_firewall_rule(std::string protocol, ServerId id, std::uint16_t port) = 0;
  virtual core::Task<void> remove_firewall_rule(ServerId id, std::string protocol, std::uint16_t port) = 0;
  virtual core::Task<void> unmap_port(ServerId id, std::uint16_t port, bool udp) = 0;
  // Maps the game ports, looks up the public address and probes it. None
  // leaves the record as it is (a Bedrock server with force_relay).
  virtual core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance server) = 0;
  // Maps the server's game port once, looks up the public address and
  // probes the server there; stores nothing.
  virtual core::Task<DirectCheck> check_direct_connect(ServerInstance /*server*/) { co_return DirectCheck{}; }

  // The same on behalf of one run of the server (ServerManager's run
  // numbers, which only grow): a mapping made for a later run is never
  // removed for an earlier one. Services without mappings keep the above.
  virtual core::Task<void> unmap_run_port(ServerId id, std::uint64_t /*run*/, std::uint16_t port, bool udp) {
    co_await unmap_port(id, port, udp);
  }
  virtual core::Task<std::optional<NetworkStatus>> refresh_run_network_status(ServerInstance server,
                                                                              std::uint64_t /*run*/) {
    co_return co_await refresh_network_status(std::move(server));
  }
  virtual core::Task<DirectCheck> check_run_direct_connect(ServerInstance server, std::uint64_t /*run*/) {
    co_return co_await check_direct_connect(std::move(server));
  }
  // Ends the port-mapping calls that run `run` of the server has under way
  // (the run has ended); none for that run begins after it.
  virtual void end_mapping_calls(ServerId /*id*/, std::uint64_t /*run*/) {}
  // Removes every port mapping held (at exit).
  virtual core::Task<void> unmap_all_ports() { co_return; }
};

// Each notice is posted in the background; the calls return at once.
class Notices {
 public:
  virtual ~Notices() = default;
  virtual void notify_online(std::string webhook, std::string server_name, std::string host, std::uint16_t port) = 0;
  virtual void notify_offline(std::string webhook, std::string server_name) = 0;
  virtual void notify_crash(std::string /*webhook*/, std::string /*server_name*/, std::string /*cause*/,
                            bool /*backup_saved*/) {}
  virtual void notify_player_count(std::string /*webhook*/, std::string /*server_name*/, std::uint32_t /*online*/,
                                   std::uint32_t /*max_players*/) {}
};

class CrashHandler {
 public:
  virtual ~CrashHandler() = default;
  // Diagnoses a process that ended without a stop request: emergency backup,
  // log excerpt, probable cause, the "crash" event and its notice. A process
  // ended by a signal has no exit code; `signal` then names the signal.
  virtual core::Task<void> handle_crash(ServerManager& manager, ServerInstance snapshot, std::optional<int> exit_code,
                                        std::optional<int> signal) = 0;
};

class CrashExplainer {
 public:
  virtual ~CrashExplainer() = default;
  // The on-device model's explanation, or none.
  virtual core::Task<std::optional<std::string>> explain(std::string excerpt, std::string cause) = 0;
};

struct ManagerServices {
  std::shared_ptr<Provisioning> provisioning;
  std::shared_ptr<ModResolver> mod_resolver;
  std::shared_ptr<Reachability> reachability;
  std::shared_ptr<Notices> notices;
  std::shared_ptr<CrashHandler> crash_handler;
  std::shared_ptr<CrashExplainer> crash_explainer;
};

// Services that do the least their callers rely on: no runtime install and
// "java" from PATH, no dependencies, no LAN, firewall or port mapping work, no
// notices, and a crash only logged.
ManagerServices placeholder_services();

// `services` with every empty slot filled by its placeholder.
ManagerServices with_placeholders(ManagerServices services);

// One reachability service over two: `addresses` answers the local address,
// the network status pass and the port unmapping; `local_network` the LAN
// announcements and the firewall rules. An empty one is the placeholder.
std::shared_ptr<Reachability> combined_reachability(std::shared_ptr<Reachability> addresses,
                                                    std::shared_ptr<Reachability> local_network);

}  // namespace hq::server
