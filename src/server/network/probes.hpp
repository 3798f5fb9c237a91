#pragma once
// Whether a server answers at an address from outside: a TCP connect for
// Java servers, a RakNet unconnected ping for Bedrock servers. Neither fails
// nor logs; every failure reads as "not reachable".

#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace hq::server::upnp {

inline constexpr std::chrono::milliseconds kProbeTimeout{std::chrono::seconds(4)};

// True when a TCP connection to address:port is established within
// `timeout`; the connection is closed at once and nothing is sent.
core::Task<bool> probe_tcp(std::string address, std::uint16_t port, std::chrono::milliseconds timeout = kProbeTimeout);

// True when a datagram from address:port whose first byte is 0x1C (an
// unconnected pong) answers the unconnected ping within `timeout`.
core::Task<bool> probe_bedrock(std::string address, std::uint16_t port,
                               std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace hq::server::upnp
