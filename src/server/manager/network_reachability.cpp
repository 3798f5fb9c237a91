/*
 * Implements the address side of reachability on top of a UPnP PortMapper. The constructor fills
 * unset settings with the adapters' look-up and a miniupnpc client, and lets the UPnP settings
 * share the same local-address function. The status refresh and the direct check each map ports
 * under a run number, ask the echo services for the public IPv4 address and probe the server
 * there; the run-less calls pass run 0. Removals and end_mapping_calls hand the server and run on
 * to the mapper.
 */
#include "server/manager/network_reachability.hpp"

#include "platform/net_adapters.hpp"
#include "server/network/miniupnp_client.hpp"
#include "server/network/probes.hpp"
#include "server/network/public_ip.hpp"

#include <fmt/format.h>

namespace hq::server {
namespace {

// The game port's protocol: UDP for Bedrock, TCP for Java.
upnp::Protocol game_protocol(const ServerConfig& config) {
  return config.edition == Edition::bedrock ? upnp::Protocol::udp : upnp::Protocol::tcp;
}

}  // namespace

NetworkReachability::NetworkReachability(NetworkSettings settings) : settings_(std::move(settings)) {
  if (!settings_.local_ipv4) settings_.local_ipv4 = [] { return platform::local_ipv4(); };
  if (!settings_.igd) settings_.igd = upnp::make_miniupnp_client();
  // Runs after the default above, so the mapper sees the same local address that local_ipv4()
  // returns.
  if (!settings_.upnp.local_ipv4) settings_.upnp.local_ipv4 = settings_.local_ipv4;
  // Built last, once igd and the UPnP local address have their defaults.
  mapper_ = std::make_unique<upnp::PortMapper>(settings_.igd, settings_.upnp);
}

core::Result<std::string> NetworkReachability::local_ipv4() { return settings_.local_ipv4(); }

core::Task<bool> NetworkReachability::probe(const ServerInstance& server, std::string address) {
  if (server.config.edition == Edition::bedrock) {
    co_return co_await upnp::probe_bedrock(std::move(address), server.config.port, settings_.probe_timeout);
  }
  co_return co_await upnp::probe_tcp(std::move(address), server.config.port, settings_.probe_timeout);
}

core::Task<std::optional<NetworkStatus>> NetworkReachability::refresh_network_status(ServerInstance server) {
  co_return co_await refresh_run_network_status(std::move(server), 0);
}

core::Task<std::optional<NetworkStatus>> NetworkReachability::refresh_run_network_status(ServerInstance server,
                                                                                         std::uint64_t run) {
  const ServerConfig& config = server.config;
  // A Bedrock server that goes through the relay makes no mapping and asks no one.
  if (config.edition == Edition::bedrock && config.force_relay) co_return NetworkStatus{};
  (void)co_await mapper_->map_ports(server.id, config.port, game_protocol(config), run);
  // Geyser's Bedrock port is mapped over UDP, whatever the game port's protocol.
  if (config.edition == Edition::javageyser && config.bedrock_port) {
    (void)co_await mapper_->map_ports(server.id, *config.bedrock_port, upnp::Protocol::udp, run);
  }
  // Copied because public_ipv4 takes the list by value and settings_ must keep it for later calls.
  auto services = settings_.upnp.echo_services;
  const auto public_address = co_await upnp::public_ipv4(std::move(services), settings_.upnp.echo_timeout);
  NetworkStatus status;
  if (public_address && co_await probe(server, *public_address)) {
    status.upnp_external_address = fmt::format("{}:{}", *public_address, config.port);
    status.recommended_method = "direct";
  }
  co_return status;
}

core::Task<DirectCheck> NetworkReachability::check_direct_connect(ServerInstance server) {
  co_return co_await check_run_direct_connect(std::move(server), 0);
}

core::Task<DirectCheck> NetworkReachability::check_run_direct_connect(ServerInstance server, std::uint64_t run) {
  DirectCheck check;
  const std::uint16_t port = server.config.port;
  const upnp::Protocol protocol = game_protocol(server.config);
  // Only whether the mapping succeeded is kept; unlike the status refresh, no Geyser Bedrock port
  // is mapped.
  check.mapped = (co_await mapper_->map_ports(server.id, port, protocol, run)).has_value();
  auto services = settings_.upnp.echo_services;
  check.public_address = co_await upnp::public_ipv4(std::move(services), settings_.upnp.echo_timeout);
  // Without a public address, reachable is left as the DirectCheck was built.
  if (check.public_address) check.reachable = co_await probe(server, *check.public_address);
  co_return check;
}

core::Task<void> NetworkReachability::unmap_port(ServerId id, std::uint16_t port, bool udp) {
  co_await mapper_->unmap_ports(id, port, udp ? upnp::Protocol::udp : upnp::Protocol::tcp);
}

core::Task<void> NetworkReachability::unmap_run_port(ServerId id, std::uint64_t run, std::uint16_t port, bool udp) {
  co_await mapper_->unmap_ports(id, port, udp ? upnp::Protocol::udp : upnp::Protocol::tcp, run);
}

void NetworkReachability::end_mapping_calls(ServerId id, std::uint64_t run) { mapper_->end_run(id, run); }

core::Task<void> NetworkReachability::unmap_all_ports() { co_await mapper_->unmap_all(); }

}  // namespace hq::server
