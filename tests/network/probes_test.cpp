// The reachability probes against loopback responders.

#include "server/network/probes.hpp"

#include "server/manager_fixture.hpp"

#include "network/network_support.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace hq::server::upnp {
namespace {

using server::testing::bound_socket;
using server::testing::run;
using server::testing::UdpResponder;
using namespace std::chrono_literals;

// A listener bound on a port the system picks must connect; once it is closed, that same port
// refuses. A host that is not an address gives false rather than a connection.
TEST(Probes, TcpConnectsOnlyToAListener) {
  core::Runtime runtime;
  std::uint16_t port = 0;
  const int listener = bound_socket(SOCK_STREAM, port);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(run(runtime, probe_tcp("127.0.0.1", port)));
  ::close(listener);
  // Nothing listens at `port` now, so the connect fails; the 1 s limit bounds the wait if the
  // refusal is slow.
  EXPECT_FALSE(run(runtime, probe_tcp("127.0.0.1", port, 1s)));
  EXPECT_FALSE(run(runtime, probe_tcp("not an address", port, 1s)));
}

TEST(Probes, BedrockCountsOnlyAnUnconnectedPong) {
  core::Runtime runtime;
  // A 300-byte reply that starts with 0x1C, to show that only the first byte decides and the
  // length does not.
  std::vector<std::uint8_t> long_pong(300, 'x');
  long_pong[0] = 0x1C;
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> reply;
    bool reachable;
  };
  // Only replies whose first byte is 0x1C count. An empty datagram, silence, and 0x1C in second
  // place are all false.
  const std::vector<Case> cases = {
      {"a one-byte pong", std::vector<std::uint8_t>{0x1C}, true},
      {"a long pong", long_pong, true},
      {"another packet", std::vector<std::uint8_t>{0x1D, 0x1C}, false},
      {"an empty datagram", std::vector<std::uint8_t>{}, false},
      {"silence", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh responder for each case gives it its own port and a record of this probe's datagram
    // only.
    UdpResponder responder(c.reply);
    const auto start = std::chrono::steady_clock::now();
    // A limit a busy machine's responder answers within.
    EXPECT_EQ(run(runtime, probe_bedrock("127.0.0.1", responder.port(), 1500ms)), c.reachable);
    // A probe that overran its 1.5 s limit by far would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // received() joins the responder thread, which ends after the first datagram, so `ping` is the
    // probe's request whatever the reply was.
    const auto ping = responder.received();
    // The request layout: 33 bytes, 0x01 first, bytes 9 to 24 a fixed 16-byte sequence, and bytes
    // 25 to 32 zero. Bytes 1 to 8 are left unchecked.
    ASSERT_EQ(ping.size(), 33U);
    EXPECT_EQ(ping[0], 0x01);
    const std::vector<std::uint8_t> magic(ping.begin() + 9, ping.begin() + 25);
    EXPECT_EQ(magic, (std::vector<std::uint8_t>{0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD,
                                                0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(std::vector<std::uint8_t>(ping.begin() + 25, ping.end()), std::vector<std::uint8_t>(8, 0));
  }
}

TEST(Probes, BedrockStandInAnswers) {
  core::Runtime runtime;
  test::TempDir dir;
  std::uint16_t port = 0;
  ::close(bound_socket(SOCK_DGRAM, port));
  std::ofstream(dir / "server.properties") << "server-port=" << port << "\n";
  std::filesystem::copy_file(HQ_STANDIN_BEDROCK, dir / "bedrock_server");
  platform::Command command;
  command.program = dir / "bedrock_server";
  command.working_dir = dir.path();
  auto child = platform::Process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(server::testing::eventually([&] { return run(runtime, probe_bedrock("127.0.0.1", port, 300ms)); }, 20s));
  child->kill();
  (void)child->wait();
}

}  // namespace
}  // namespace hq::server::upnp
