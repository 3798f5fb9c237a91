// Reachability checks against local listeners and responders on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "server/ping/ping.hpp"

namespace hq::server::ping {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Tests the ping helpers against sockets on 127.0.0.1. raknet_unconnected_ping must build exactly
// the bytes of a stored fixture. ping_raknet must give a time only when a Responder's reply begins
// with the pong byte, and ping_tcp must time a connect to a listening acceptor and fail on a
// closed port. Each test blocks on the coroutine with a two-thread core::Runtime, while the
// Responder answers on its own thread with blocking asio calls.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::filesystem::path(HQ_SOURCE_DIR) / "tests/lifecycle/data" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RakNetPing, DatagramLayout) {
  // A fixed argument, so the datagram can match the fixture byte for byte.
  const auto datagram = raknet_unconnected_ping(1'700'000'000'000);
  EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), fixture("raknet_unconnected_ping.bin"));
}

// A UDP socket on 127.0.0.1 that answers the first datagram it receives with
// `reply` (or not at all) and remembers what it got.
class Responder {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reports. The thread handles
  // one datagram and then ends.
  explicit Responder(std::optional<std::vector<std::uint8_t>> reply) : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      std::array<std::uint8_t, 2048> buffer{};
      udp::endpoint sender;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buffer), sender, 0, ec);
      // On a receive error nothing is recorded and no reply is sent.
      if (ec) return;
      received_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (reply) socket_.send_to(asio::buffer(*reply), sender, 0, ec);
    });
  }
  ~Responder() {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);  // ends a receive that got nothing
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  const std::vector<std::uint8_t>& received() const { return received_; }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::vector<std::uint8_t> received_;
  std::thread thread_;
};

TEST(RakNetPing, AnswersOnlyToAPong) {
  core::Runtime runtime(2);
  struct Case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> reply;
    bool answered;
  };
  const Case cases[] = {
      {"full pong of a dedicated server", fixture("raknet_unconnected_pong.bds_1.17.0.bin"), true},
      {"a lone pong byte", std::vector<std::uint8_t>{0x1C}, true},
      {"another packet", std::vector<std::uint8_t>{0x01, 0x1C}, false},
      {"empty datagram", std::vector<std::uint8_t>{}, false},
      {"silence", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Responder responder(c.reply);
    const auto before = std::chrono::steady_clock::now();
    // A limit a busy machine's responder answers within.
    const auto ms = runtime.block_on(ping_raknet(responder.port(), 1500ms));
    EXPECT_EQ(ms.has_value(), c.answered) << c.what;
    if (ms) {
      EXPECT_GE(*ms, 0.0F) << c.what;
    }
    // Even silence must end near the limit, well under 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << c.what;
    // Every case, silence included, checks that the ping sent was 33 bytes beginning with 0x01.
    ASSERT_EQ(responder.received().size(), 33U) << c.what;
    EXPECT_EQ(responder.received()[0], 0x01) << c.what;
  }
}

// Binds a port and frees it on return, giving a port that most likely has no listener when the
// ping runs; the tag argument picks the overload.
std::uint16_t closed_port(udp) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

std::uint16_t closed_port(tcp) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

TEST(RakNetPing, NothingListening) {
  core::Runtime runtime(2);
  EXPECT_FALSE(runtime.block_on(ping_raknet(closed_port(udp::v4()), 300ms)));
}

TEST(TcpPing, ListenerAnswersClosedPortDoesNot) {
  core::Runtime runtime(2);
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));  // the backlog completes connects
  // The acceptor's io_context never runs, so the connect is completed by the backlog alone.
  const auto ms = runtime.block_on(ping_tcp(listener.local_endpoint().port(), 5000ms));
  ASSERT_TRUE(ms);
  EXPECT_GE(*ms, 0.0F);
  EXPECT_LT(*ms, 5000.0F);

  // A refused connect must give no time.
  EXPECT_FALSE(runtime.block_on(ping_tcp(closed_port(tcp::v4()), 300ms)));
}

}  // namespace
}  // namespace hq::server::ping
