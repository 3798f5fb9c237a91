// The network status pass and the network check over a recording gateway,
// loopback echo services and loopback responders. The echo services answer
// 203.0.113.7, which lives on the loopback interface of this test's own
// network namespace, so the probes reach the responders here.

#include "server/manager/network_reachability.hpp"

#include "core/codec/codec.hpp"
#include "network/network_support.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager_fixture.hpp"
#include "web/routes_settings.hpp"

#include <gtest/gtest.h>

namespace hq::server {
namespace {

using testing::bound_socket;
using testing::EchoServices;
using testing::FakeIgd;
using testing::kPublicAddress;
using testing::run;
using testing::too_late;
using testing::UdpResponder;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// Skips outside an isolated namespace and by default makes every echo service answer
// kPublicAddress; a test case may override that per run.
class NetworkStatusPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::isolated_network()) GTEST_SKIP() << "needs a network namespace of its own (unshare is not allowed)";
    echo_.all_answer(kPublicAddress);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  std::shared_ptr<NetworkReachability> reachability() {
    NetworkSettings settings;
    settings.igd = igd_;
    settings.upnp.echo_services = echo_.base_urls();
    settings.upnp.echo_timeout = 500ms;
    settings.probe_timeout = 500ms;
    settings.local_ipv4 = []() -> core::Result<std::string> { return std::string("192.168.1.20"); };
    return std::make_shared<NetworkReachability>(settings);
  }

  // A TCP listener on every address of this namespace; its port.
  std::uint16_t listen_tcp() {
    std::uint16_t port = 0;
    // The listener stays open until TearDown, so the java cases probe a port that accepts.
    listener_ = bound_socket(SOCK_STREAM, port, INADDR_ANY);
    ::listen(listener_, 8);
    return port;
  }

  static ServerInstance server(Edition edition, std::uint16_t port) {
    ServerConfig config;
    config.name = "Reach";
    config.edition = edition;
    config.version = "1.21.1";
    config.port = port;
    return ServerInstance::make(ServerId::random(), config, "/nonexistent");
  }

  core::Runtime runtime_;
  std::shared_ptr<FakeIgd> igd_ = std::make_shared<FakeIgd>();
  EchoServices echo_;
  int listener_ = -1;
};

TEST_F(NetworkStatusPass, FieldsByEditionAndOutcome) {
  const std::uint16_t java_port = listen_tcp();
  UdpResponder bedrock_responder(std::vector<std::uint8_t>{0x1C, 0, 0}, INADDR_ANY);
  // Binding a port and closing it at once yields a port nothing listens on, so the "java silent"
  // case gets a mapping but no confirmed address.
  const std::uint16_t silent_port = [] {
    std::uint16_t port = 0;
    ::close(bound_socket(SOCK_STREAM, port, INADDR_ANY));
    return port;
  }();
  // Builds the string the FakeIgd records for an add call, naming the protocol, the port and the
  // fixed local address.
  auto add = [](const char* protocol, std::uint16_t port) {
    return fmt::format("add {} {} 192.168.1.20 3600 Hollowquill", protocol, port);
  };
  auto address = [](std::uint16_t port) { return fmt::format("{}:{}", kPublicAddress, port); };

  struct Case {
    const char* name;
    ServerInstance server;
    bool echo_fails;
    std::optional<std::string> external;
    Calls mapped;  // the gateway calls other than search and external
  };
  // The javageyser case expects both its TCP game port and UDP 19132 to be mapped, while the
  // external address it expects is that of java_port.
  auto geyser = server(Edition::javageyser, java_port);
  geyser.config.bedrock_port = 19132;
  // With force_relay the case expects no gateway call and no echo request at all.
  auto relayed = server(Edition::bedrock, bedrock_responder.port());
  relayed.config.force_relay = true;
  const std::vector<Case> cases = {
      {"java answering", server(Edition::java, java_port), false, address(java_port), {add("TCP", java_port)}},
      {"java silent", server(Edition::java, silent_port), false, std::nullopt, {add("TCP", silent_port)}},
      {"no public address (nor a confirmed mapping)", server(Edition::java, java_port), true, std::nullopt,
       {add("TCP", java_port), fmt::format("delete TCP {}", java_port)}},
      {"bedrock answering", server(Edition::bedrock, bedrock_responder.port()), false,
       address(bedrock_responder.port()), {add("UDP", bedrock_responder.port())}},
      {"geyser maps both, probes Java", geyser, false, address(java_port),
       {add("TCP", java_port), add("UDP", 19132)}},
      {"bedrock through the relay", relayed, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty call record and echo request log, so its expectations see
    // only its own traffic.
    igd_->clear();
    echo_.service(0).clear_requests();
    if (c.echo_fails) {
      // All three echo services answer after 2 s, past the echo timeout, so no public address is
      // learned; the case then expects the mapping it added to be deleted.
      for (std::size_t i = 0; i < 3; ++i) echo_.answer(i, too_late(2s));
    } else {
      echo_.all_answer(kPublicAddress);
    }
    auto status = run(runtime_, reachability()->refresh_network_status(c.server));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->upnp_external_address, c.external);
    // recommended_method is expected to be "direct" exactly when an external address was found.
    EXPECT_EQ(status->recommended_method, c.external ? std::optional<std::string>("direct") : std::nullopt);
    Calls adds;
    // Only add and delete calls are compared; searches and external-address queries are left out.
    for (const auto& call : igd_->calls()) {
      if (call.starts_with("add") || call.starts_with("delete")) adds.push_back(call);
    }
    EXPECT_EQ(adds, c.mapped);
    // For a case expecting no mapping, any gateway call or echo request at all fails the test.
    if (c.mapped.empty()) {
      EXPECT_TRUE(igd_->calls().empty());
      EXPECT_EQ(echo_.service(0).requests().size(), 0U);
    }
  }
}

// network_check_answer is checked as a function of the config and a DirectCheck; the expected
// texts show the braced values as the public address, whether UPnP mapped the port, and whether
// the port answered.
TEST(NetworkCheckAnswer, TextsByEditionAndOutcome) {
  auto config = [](Edition edition, std::optional<std::uint16_t> bedrock_port = std::nullopt) {
    ServerConfig c;
    c.edition = edition;
    c.port = 25565;
    c.bedrock_port = bedrock_port;
    return c;
  };
  const std::string ip = "203.0.113.7";
  const std::string no_address =
      "Could not determine this network's public IPv4 — every external lookup service was unreachable";
  const std::string relay_ok =
      "Always available as Bedrock's fallback once direct connect isn't reachable — no address is shown to players "
      "directly";
  const std::string java_text = "Java doesn't need this — Direct Connect above already covers it";
  struct Case {
    ServerConfig config;
    DirectCheck direct;
    std::string direct_status, direct_detail, relay_status, relay_detail;
  };
  // Relay is expected "unsupported" with the Java text for java and for javageyser without a
  // bedrock port, and "ok" for bedrock and for javageyser with bedrock_port set.
  const std::vector<Case> cases = {
      {config(Edition::java), {std::nullopt, true, false}, "failed", no_address, "unsupported", java_text},
      {config(Edition::java), {ip, false, true}, "ok",
       "203.0.113.7:25565 — Manual Port Forwarding detected, confirmed reachable from the open internet",
       "unsupported", java_text},
      {config(Edition::bedrock), {ip, true, true}, "ok",
       "203.0.113.7:25565 — via UPnP, confirmed reachable from the open internet", "ok", relay_ok},
      {config(Edition::bedrock), {ip, true, false}, "failed",
       "203.0.113.7:25565 didn't respond — forward this port on your router (UPnP already succeeded but the port "
       "still isn't answering — check any OS-level firewall too, or a manual static rule)",
       "ok", relay_ok},
      {config(Edition::javageyser), {ip, false, false}, "failed",
       "203.0.113.7:25565 didn't respond — forward this port on your router (UPnP isn't available on this router, "
       "or a manual static rule)",
       "unsupported", java_text},
      {config(Edition::javageyser, 19132), {std::nullopt, false, false}, "failed", no_address, "ok", relay_ok},
  };
  for (const auto& c : cases) {
    const auto answer = web::routes::network_check_answer(c.config, c.direct);
    ASSERT_EQ(answer.methods.size(), 2U);
    EXPECT_EQ(answer.methods[0].status, c.direct_status);
    EXPECT_EQ(answer.methods[0].detail, c.direct_detail);
    EXPECT_EQ(answer.methods[1].status, c.relay_status);
    EXPECT_EQ(answer.methods[1].detail, c.relay_detail);
  }
  // The JSON shape is checked once, for a Java server and a default DirectCheck, which gives the
  // same texts as the first case.
  const std::string expected =
      R"x({"methods":[{"id":"direct","label":"Direct Connect (IPv4)","status":"failed","detail":")x" + no_address +
      R"x("},{"id":"relay","label":"Tessary Relay","status":"unsupported","detail":")x" + java_text + R"x("}]})x";
  EXPECT_EQ(codec::write_compact(web::routes::network_check_answer(config(Edition::java), DirectCheck{})), expected);
}

// A check of a stopped server still maps the port, reads the public address and probes; the test
// asserts the last gateway call removes the mapping and the mapper holds no renewals afterwards.
TEST_F(NetworkStatusPass, CheckOfAStoppedServerLeavesNoPortForwarded) {
  test::TempDir servers_dir;
  ManagerServices services;
  auto addresses = reachability();
  services.reachability = combined_reachability(addresses, nullptr);
  auto manager = testing::make_manager(runtime_, servers_dir.path(), services);
  // A bedrock server with force_relay is still mapped and probed by the check.
  auto stopped = server(Edition::bedrock, 19132);
  stopped.config.force_relay = true;
  run(runtime_, manager->upsert(stopped));
  const auto check = run(runtime_, check_direct_connect(*manager, stopped));
  EXPECT_TRUE(check.mapped);
  EXPECT_EQ(check.public_address, kPublicAddress);
  // This test starts no responder on 19132, so the probe is expected to fail.
  EXPECT_FALSE(check.reachable);
  EXPECT_EQ(igd_->calls().back(), "delete UDP 19132");
  EXPECT_EQ(run(runtime_, addresses->mapper().renewal_count()), 0U);
}

}  // namespace
}  // namespace hq::server
