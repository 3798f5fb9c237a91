#pragma once
// One UDP datagram sent from a fresh socket bound to 0.0.0.0:0 (any
// interface, a port the system picks), closed right after.

#include "core/result.hpp"

#include <cstdint>
#include <string_view>

namespace hq::platform {

struct DatagramTarget {
  std::string_view ipv4;  // dotted decimal
  std::uint16_t port = 0;
  bool broadcast = false;  // SO_BROADCAST is set first; refusing it sends nothing
};

// Fails with a fixed sentence: "could not open a UDP socket", "could not
// enable broadcasting", "could not send the datagram".
core::Status send_datagram(const DatagramTarget& target, std::string_view bytes);

}  // namespace hq::platform
