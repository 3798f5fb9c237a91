#pragma once
// Reachability checks of a running server on the loopback address: a timed
// TCP connect for Java servers and a RakNet unconnected ping for Bedrock
// servers. Each gives the time in milliseconds from the start of the check to
// its success, or nothing when the check failed or timed out.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/runtime.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace hq::server::ping {

inline constexpr std::chrono::milliseconds kPingTimeout{2000};

// The 33-byte RakNet unconnected ping: 0x01, the time in milliseconds since
// the Unix epoch (big-endian), the offline-message magic, client GUID 0.
std::array<std::uint8_t, 33> raknet_unconnected_ping(std::uint64_t unix_millis) noexcept;

// Connects to 127.0.0.1:port and closes the connection at once.
core::Task<std::optional<float>> ping_tcp(std::uint16_t port, std::chrono::milliseconds timeout = kPingTimeout);
// The same towards any IPv4 address.
core::Task<std::optional<float>> ping_tcp(boost::asio::ip::address_v4 address, std::uint16_t port,
                                          std::chrono::milliseconds timeout);

// Sends the unconnected ping to 127.0.0.1:port from a fresh UDP socket and
// waits for one datagram; only a reply whose first byte is 0x1C (unconnected
// pong) counts, whatever follows it.
core::Task<std::optional<float>> ping_raknet(std::uint16_t port, std::chrono::milliseconds timeout = kPingTimeout);
// The same towards any IPv4 address; only datagrams from there are read.
core::Task<std::optional<float>> ping_raknet(boost::asio::ip::address_v4 address, std::uint16_t port,
                                             std::chrono::milliseconds timeout);

}  // namespace hq::server::ping
