#pragma once
// The local-network half of reachability: the LAN announcers and the host
// firewall's rules. Firewall changes run in the background, one after another
// per server (a removal never overtakes the addition before it), so a slow
// or hung firewall program holds up neither a start nor the end of a server.
// Rules are named "Hollowquill <server id> <protocol> <port>".

#include "core/clock.hpp"
#include "platform/firewall.hpp"
#include "server/lan_broadcast/lan_broadcast.hpp"
#include "server/manager/services.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace hq::server {

struct LocalNetworkOptions {
  std::shared_ptr<platform::Firewall> firewall;                 // default: the host's firewall
  std::shared_ptr<lan_broadcast::DatagramSender> sender;        // default: real sockets
  std::shared_ptr<core::Clock> clock = core::default_clock();  // paces the announcers
};

// "Hollowquill 1f0c…-… TCP 25565"
std::string firewall_rule_name(ServerId id, std::string_view protocol, std::uint16_t port);

class LocalNetwork final : public Reachability {
 public:
  explicit LocalNetwork(LocalNetworkOptions options = {});
  ~LocalNetwork() override;

  core::Result<std::string> local_ipv4() override;
  core::Task<void> start_lan_broadcast(ServerInstance server) override;
  core::Task<void> stop_lan_broadcast(ServerId id) override;
  core::Task<core::Status> add_firewall_rule(std::string protocol, ServerId id, std::uint16_t port) override;
  core::Task<void> remove_firewall_rule(ServerId id, std::string protocol, std::uint16_t port) override;
  core::Task<void> unmap_port(ServerId id, std::uint16_t port, bool udp) override;
  core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance server) override;

  // Firewall changes handed over and not finished yet.
  std::size_t pending_firewall_changes() const;
  // Announcers running now.
  core::Task<std::size_t> announcers();

 private:
  struct Workers;
  // The announcers and the firewall queue, made on the first call's run time.
  core::Task<Workers*> workers();
  void change_firewall(ServerId id, std::string protocol, std::uint16_t port, bool add);

  LocalNetworkOptions options_;
  std::unique_ptr<Workers> workers_;
  mutable std::mutex mutex_;
};

std::shared_ptr<Reachability> local_network_service(LocalNetworkOptions options = {});

}  // namespace hq::server
