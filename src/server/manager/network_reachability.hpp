#pragma once
// The address side of reachability: the local IPv4 address, the UPnP port
// mappings, the public address and the probes of the server at it.

#include "server/manager/services.hpp"
#include "server/network/igd_client.hpp"
#include "server/network/upnp.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hq::server {

struct NetworkSettings {
  // The gateway client; none: miniupnpc with its default search.
  std::shared_ptr<upnp::IgdClient> igd;
  // The mappings' timings, and the echo services (with their time limit)
  // that confirm a mapping and give the public address.
  upnp::UpnpSettings upnp;
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(4)};
  // This machine's local IPv4 address; none: the adapters' look-up.
  std::function<core::Result<std::string>()> local_ipv4;
};

class NetworkReachability final : public Reachability {
 public:
  explicit NetworkReachability(NetworkSettings settings);

  core::Result<std::string> local_ipv4() override;
  core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance server) override;
  core::Task<DirectCheck> check_direct_connect(ServerInstance server) override;
  core::Task<void> unmap_port(ServerId id, std::uint16_t port, bool udp) override;
  core::Task<std::optional<NetworkStatus>> refresh_run_network_status(ServerInstance server,
                                                                      std::uint64_t run) override;
  core::Task<DirectCheck> check_run_direct_connect(ServerInstance server, std::uint64_t run) override;
  core::Task<void> unmap_run_port(ServerId id, std::uint64_t run, std::uint16_t port, bool udp) override;
  void end_mapping_calls(ServerId id, std::uint64_t run) override;
  core::Task<void> unmap_all_ports() override;

  // LAN announcements and firewall rules belong to the local-network side.
  core::Task<void> start_lan_broadcast(ServerInstance /*server*/) override { co_return; }
  core::Task<void> stop_lan_broadcast(ServerId /*id*/) override { co_return; }
  core::Task<core::Status> add_firewall_rule(std::string /*protocol*/, ServerId /*id*/, std::uint16_t /*port*/) override {
    co_return core::success();
  }
  core::Task<void> remove_firewall_rule(ServerId /*id*/, std::string /*protocol*/, std::uint16_t /*port*/) override {
    co_return;
  }

  upnp::PortMapper& mapper() noexcept { return *mapper_; }

 private:
  // Whether the server answers at `address` on its game port.
  core::Task<bool> probe(const ServerInstance& server, std::string address);

  NetworkSettings settings_;
  std::unique_ptr<upnp::PortMapper> mapper_;
};

}  // namespace hq::server
