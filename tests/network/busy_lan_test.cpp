// A home network with many devices: 40 TVs, speakers and printers answer the
// search for root devices at once, while the gateway answers only for its
// own type, 2.5 s after a search that allows 2 s (its whole delay and a slow
// network). The gateway is still found, asked before any other device, and
// the mapping is made.

#include "network/fake_gateway.hpp"
#include "network/lan_devices.hpp"
#include "network/network_support.hpp"
#include "server/manager_fixture.hpp"
#include "server/network/miniupnp_client.hpp"
#include "server/network/upnp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using testing::run;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int kDevices = 40;

class BusyNetwork : public testing::FakeGatewayTest {
 protected:
  void SetUp() override {
    FakeGatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    echo_.all_answer("5.6.7.8");
    gateway_->answer_searches_for({kGatewayType}, 2500ms);
    devices_.emplace(*network_, kDevices);
    ASSERT_TRUE(devices_->ready());
  }

  void TearDown() override {
    devices_.reset();
    FakeGatewayTest::TearDown();
  }

  // Maps a port with the program's own search settings; what the stand-ins
  // were asked is checked afterwards.
  void map_and_check() {
    upnp::UpnpSettings settings;
    settings.echo_services = echo_.base_urls();
    upnp::PortMapper mapper(upnp::make_miniupnp_client(), settings);
    const auto mapped = run(runtime_, mapper.map_ports(ServerId::random(), 25565, upnp::Protocol::tcp, 1), 30s);
    ASSERT_TRUE(mapped) << "no mapping; the gateway was asked for " << gateway_->exchanges().size()
                        << " things, the other devices for " << devices_->description_requests().size()
                        << " descriptions";
    EXPECT_EQ(mapped->address, "5.6.7.8");
    EXPECT_EQ(gateway_->exchanges_of("AddPortMapping").size(), 1U);

    // The search allowed 2 s, as ever.
    const auto searches = gateway_->searches();
    ASSERT_FALSE(searches.empty());
    for (const auto& search : searches) EXPECT_EQ(search.mx, "2") << search.target;

    // The first description asked for, of any device, was the gateway's.
    const auto asked = gateway_->exchanges_of("description");
    ASSERT_FALSE(asked.empty());
    const auto others = devices_->description_requests();
    const auto earlier = std::count_if(others.begin(), others.end(), [&](Clock::time_point at) { return at < asked.front().began; });
    EXPECT_EQ(earlier, 0) << "descriptions of other devices asked for before the gateway's";
  }

  core::Runtime runtime_{2};
  testing::EchoServices echo_;
  std::optional<testing::LanDevices> devices_;
};

TEST_F(BusyNetwork, TheGatewayIsAskedFirstAndMapsThePort) { map_and_check(); }

TEST_F(BusyNetwork, AnotherHostCannotPutADeviceAheadOfTheGateway) {
  // Device 7 claims at once, from its own address, that device 3 is the gateway.
  devices_->claim_gateway(7, 3);
  map_and_check();
}

}  // namespace
}  // namespace hq::server
