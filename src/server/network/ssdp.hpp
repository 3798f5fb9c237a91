#pragma once
// The SSDP half of a gateway search: M-SEARCH datagrams for the gateway's
// device and service types and for any root device to 239.255.255.250:1900,
// and the description addresses of the devices that answer, the gateway's
// first. It waits for answers only within its window and the call's limit,
// and keeps at most kMaxSsdpDevices gateways and as many other devices,
// however many datagrams arrive.

#include "server/network/igd_client.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::upnp {

inline constexpr std::size_t kMaxSsdpDevices = 16;

struct SsdpSearch {
  // How long a device may wait before it answers (the searches' MX, in whole
  // seconds, at least one). Answers are gathered a second longer, so that
  // one sent at the end of its delay still arrives over a slow network.
  std::chrono::milliseconds wait{std::chrono::seconds(2)};
  // The interface (name or IPv4 address) the search goes out on; empty: the
  // one the multicast route names.
  std::string interface;
};

// The LOCATION of each device that answered, without repeats: first those
// that answered as a gateway (its device type or one of its two connection
// services) from the host their LOCATION names, in the order they first did
// so, then the others in the order they first answered. Empty when nothing
// answered or nothing could be sent.
std::vector<std::string> ssdp_search(const SsdpSearch& search, const CallLimit& limit);

// What one answer to an M-SEARCH says: where the device's description is,
// and the search target it answered (ST, empty when it names none).
struct SsdpAnswer {
  std::string location;
  std::string st;

  friend bool operator==(const SsdpAnswer&, const SsdpAnswer&) = default;
};

// The LOCATION and ST of one answer to an M-SEARCH; none for any other
// datagram, and for an answer whose LOCATION cannot be followed.
std::optional<SsdpAnswer> ssdp_answer(std::string_view datagram);

// The LOCATION of one answer to an M-SEARCH; empty for any other datagram.
std::string ssdp_location(std::string_view datagram);

}  // namespace hq::server::upnp
