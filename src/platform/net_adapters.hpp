#pragma once
// This machine's IPv4 addresses on its local networks.

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace hq::platform {

// The first IPv4 address of the network interface that carries the default
// IPv4 route, as dotted decimal text; fails when no interface carries one.
core::Result<std::string> local_ipv4();

// One IPv4 network this machine is attached to: an interface's address and
// netmask, both in host byte order.
struct Ipv4Network {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;

  bool contains(std::uint32_t other) const noexcept { return (other & netmask) == (address & netmask); }
};

// The IPv4 networks of the interfaces that are up, loopback excluded.
std::vector<Ipv4Network> local_ipv4_networks();

// True when `address` (dotted decimal text) lies on one of `networks`.
bool on_local_network(const std::string& address, const std::vector<Ipv4Network>& networks);

}  // namespace hq::platform
