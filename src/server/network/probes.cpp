/*
 * Checks whether a server is reachable at an address. The text must parse as an IPv4 address;
 * otherwise the answer is false without sending anything. A parsed address goes to the TCP or
 * RakNet ping, and the probe is true only when that ping returns a value.
 */
#include "server/network/probes.hpp"

#include "server/ping/ping.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <optional>

namespace hq::server::upnp {
namespace {

std::optional<boost::asio::ip::address_v4> parse(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address_v4(address, error);
  if (error) return std::nullopt;
  return parsed;
}

}  // namespace

core::Task<bool> probe_tcp(std::string address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto target = parse(address);
  // Host names and IPv6 text fail the parse and read as unreachable.
  if (!target) co_return false;
  co_return (co_await ping::ping_tcp(*target, port, timeout)).has_value();
}

core::Task<bool> probe_bedrock(std::string address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto target = parse(address);
  if (!target) co_return false;
  co_return (co_await ping::ping_raknet(*target, port, timeout)).has_value();
}

}  // namespace hq::server::upnp
