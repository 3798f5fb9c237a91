#pragma once
// The SSDP half of a gateway search: M-SEARCH datagrams for the gateway's
// device and service types to 239.255.255.250:1900, and the description
// addresses of the devices that answer. It waits for answers only within
// its window and the call's limit, and keeps at most kMaxSsdpDevices of
// them, however many datagrams arrive.

#include "server/network/igd_client.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::upnp {

inline constexpr std::size_t kMaxSsdpDevices = 16;

struct SsdpSearch {
  // How long answers are gathered after the datagrams went out.
  std::chrono::milliseconds wait{std::chrono::seconds(2)};
  // The interface (name or IPv4 address) the search goes out on; empty: the
  // one the multicast route names.
  std::string interface;
};

// The LOCATION of each device that answered, in the order they first
// answered, without repeats; empty when nothing answered or nothing could be sent.
std::vector<std::string> ssdp_search(const SsdpSearch& search, const CallLimit& limit);

// The LOCATION of one answer to an M-SEARCH; empty for any other datagram.
std::string ssdp_location(std::string_view datagram);

}  // namespace hq::server::upnp
