/*
 * Measures how long a server at an IPv4 address takes to answer, either with a TCP connect or with
 * a RakNet unconnected ping over UDP. Each check races its network operation against a steady
 * timer using Boost.Asio awaitable operators, so whichever finishes first cancels the other. The
 * elapsed time is read from the monotonic clock, starting just before the network step. The
 * port-only overloads forward to the address overloads with the loopback address.
 * raknet_unconnected_ping builds the datagram apart from any socket.
 */
#include "server/ping/ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <variant>

namespace hq::server::ping {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 16> kOfflineMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                        0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
constexpr std::uint8_t kUnconnectedPing = 0x01;
constexpr std::uint8_t kUnconnectedPong = 0x1C;

// Uses the monotonic clock, so a wall-clock change during a check cannot distort the result; 1500
// µs elapsed gives 1.5.
float millis_since(Clock::time_point start) {
  return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

// The wall clock is read only for the ping payload. A clock set before the epoch gives 0 rather
// than wrapping to a huge unsigned value.
std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

std::array<std::uint8_t, 33> raknet_unconnected_ping(std::uint64_t unix_millis) noexcept {
  std::array<std::uint8_t, 33> datagram{};
  datagram[0] = kUnconnectedPing;
  // Big-endian: i = 0 shifts by 56, so 0x0102030405060708 fills bytes 1 to 8 as 01 02 … 08.
  for (std::size_t i = 0; i < 8; ++i) datagram[1 + i] = static_cast<std::uint8_t>(unix_millis >> (8 * (7 - i)));
  // The 16 magic bytes fill positions 9 to 24, right after the timestamp.
  std::copy(kOfflineMagic.begin(), kOfflineMagic.end(), datagram.begin() + 9);
  return datagram;  // the client GUID (bytes 25 to 32) stays 0
}

core::Task<std::optional<float>> ping_tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  co_return co_await ping_tcp(asio::ip::address_v4::loopback(), port, timeout);
}

core::Task<std::optional<float>> ping_tcp(asio::ip::address_v4 address, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  const tcp::endpoint target(address, port);

  const auto start = Clock::now();
  // Named before they are combined (g++ 12 and coroutine temporaries).
  auto connect = socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator yields a variant. Index 0 means the connect finished first and holds its
  // error-code tuple; index 1 means the timer did, and the other operation is cancelled.
  const auto outcome = co_await (std::move(connect) || std::move(expire));
  // A timeout and a failed or refused connect both give nothing; only a connect without error is
  // timed.
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
  // The time is taken before the close, so closing is not counted.
  const auto elapsed = millis_since(start);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return elapsed;
}

core::Task<std::optional<float>> ping_raknet(std::uint16_t port, std::chrono::milliseconds timeout) {
  co_return co_await ping_raknet(asio::ip::address_v4::loopback(), port, timeout);
}

core::Task<std::optional<float>> ping_raknet(asio::ip::address_v4 address, std::uint16_t port,
                                             std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(udp::v4(), ec);
  // Binding to an ephemeral port and then connecting makes the socket accept datagrams only from
  // the target address and port.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(udp::endpoint(address, port), ec);
  // Any failure to open, bind or connect gives nothing, as a timeout does.
  if (ec) co_return std::nullopt;

  const auto datagram = raknet_unconnected_ping(unix_millis_now());
  // The start is taken after the datagram is built, so only the send and the round trip are timed.
  const auto start = Clock::now();
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
  // A partial send counts as a failure.
  if (send_error || sent != datagram.size()) co_return std::nullopt;

  std::array<std::uint8_t, 2048> reply{};
  asio::steady_timer timer(executor, timeout);
  auto receive = socket.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto outcome = co_await (std::move(receive) || std::move(expire));
  if (outcome.index() != 0) co_return std::nullopt;
  const auto [receive_error, received] = std::get<0>(outcome);
  // Only the first datagram is examined. An empty one, or one whose first byte is not the pong
  // type, ends the check with nothing and is not retried.
  if (receive_error || received == 0 || reply[0] != kUnconnectedPong) co_return std::nullopt;
  co_return millis_since(start);
}

}  // namespace hq::server::ping
