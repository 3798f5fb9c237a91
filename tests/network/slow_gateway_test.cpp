// A gateway on the LAN that answers slowly: one that sends its description
// one byte a second, and one that takes as long over AddPortMapping. The
// gateway calls keep to their limits and close their connections then, and
// the end of a run ends the calls it has under way, so neither a stop nor the
// next start waits for such a gateway.

#include "network/fake_gateway.hpp"
#include "network/network_support.hpp"
#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/network_reachability.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager_fixture.hpp"
#include "server/network/miniupnp_client.hpp"
#include "server/network/upnp.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeGateway;
using testing::Pace;
using testing::run;
using Clock = std::chrono::steady_clock;

long long ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class SlowGateway : public testing::FakeGatewayTest {
 protected:
  void SetUp() override {
    FakeGatewayTest::SetUp();
    echo_.all_answer("5.6.7.8");
  }

  void TearDown() override {
    gateway_.reset();  // first: what it still drips ends, and the last stop finds no gateway
    if (state_) (void)run(runtime_, state_->manager()->stop(server_.id), 60s);
    state_.reset();
    FakeGatewayTest::TearDown();
  }

  // The gateway client as the program makes it, with a short answer window.
  std::shared_ptr<upnp::IgdClient> client() { return upnp::make_miniupnp_client({500ms, {}}); }

  // A manager whose stand-in server maps its port through the gateway, with
  // the program's own limits.
  void start_manager() {
    auto options = testing::standin_state_options(temp_.path() / "servers");
    NetworkSettings settings;
    settings.igd = client();
    settings.upnp.echo_services = echo_.base_urls();
    settings.probe_timeout = 1s;
    options.services.reachability = combined_reachability(std::make_shared<NetworkReachability>(settings), nullptr);
    state_ = run(runtime_, AppState::create(std::move(options))).value();
    server_ = testing::make_server(temp_.path() / "servers", "Behind a slow gateway");
    testing::prepare_standin_folder(server_);
    run(runtime_, manager().upsert(server_));
  }

  // What the gateway was asked, for failure messages.
  std::string seen() const {
    std::string text;
    for (const auto& exchange : gateway_->exchanges()) text += exchange.what + (exchange.open ? " (open) " : " ");
    return text.empty() ? "nothing" : text;
  }

  ServerManager& manager() { return *state_->manager(); }
  ServerStatus status() { return run(runtime_, manager().get(server_.id))->status; }

  // How long `task` takes in milliseconds; it fails the test (and throws) past `limit`.
  template <class T>
  long long timed(core::Task<T> task, std::chrono::milliseconds limit, T* result = nullptr) {
    const auto began = Clock::now();
    if constexpr (std::is_void_v<T>) {
      run(runtime_, std::move(task), limit);
    } else {
      auto value = run(runtime_, std::move(task), limit);
      if (result) *result = std::move(value);
    }
    return ms(Clock::now() - began);
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  testing::EchoServices echo_;
  std::shared_ptr<AppState> state_;
  ServerInstance server_;
};

TEST_F(SlowGateway, ADrippingDescriptionEndsTheSearchAtItsTenSecondLimit) {
  gateway_->answer("description", Pace::drip);
  upnp::UpnpSettings settings;  // the program's own limits
  settings.echo_services = echo_.base_urls();
  upnp::PortMapper mapper(client(), settings);
  const auto began = Clock::now();
  const auto mapped = run(runtime_, mapper.map_ports(ServerId::random(), 25565, upnp::Protocol::tcp, 1), 60s);
  const auto took = ms(Clock::now() - began);
  EXPECT_FALSE(mapped);
  EXPECT_GE(took, 9900);
  EXPECT_LE(took, 30000);  // the drip alone lasts more than an hour
  // The connection ended with the limit; nothing is left reading from it.
  EXPECT_TRUE(eventually([&] { return gateway_->open_count() == 0; }, 10s));
  const auto fetches = gateway_->exchanges_of("description");
  ASSERT_FALSE(fetches.empty());
  for (const auto& fetch : fetches) {
    ASSERT_TRUE(fetch.closed_by_client);
    EXPECT_LE(ms(*fetch.closed_by_client - began), 30000);
  }
}

TEST_F(SlowGateway, WhileTheDescriptionDripsAStopAndTheNextStartAreAnswered) {
  gateway_->answer("description", Pace::drip);
  start_manager();
  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  ASSERT_TRUE(eventually([&] { return gateway_->in_flight("description"); }, 30s)) << "no search reached the gateway; it saw: " << seen();

  const auto stopping = Clock::now();
  core::Status stopped = core::success();
  // The stop waits at most 10 s for the end of the run, whose removal of the
  // mapping searches for the gateway once more.
  EXPECT_LE(timed(manager().stop(server_.id), 60s, &stopped), 40000);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(status(), ServerStatus::offline);
  // The search under way when the run ended was ended with it.
  EXPECT_TRUE(eventually([&] { return !gateway_->exchanges_of("description").front().open; }, 10s));
  const auto first = gateway_->exchanges_of("description").front();
  ASSERT_TRUE(first.closed_by_client);
  EXPECT_LE(ms(*first.closed_by_client - stopping), 5000);

  core::Result<ConsoleReceiver> started = core::Error("not started");
  EXPECT_LE(timed(manager().start(server_.id), 60s, &started), 40000);
  EXPECT_TRUE(started);
  EXPECT_EQ(status(), ServerStatus::online);
  EXPECT_TRUE(manager().is_running_now(server_.id));
}

TEST_F(SlowGateway, AStopDuringAMappingCallEndsTheCallAndHoldsUpNothing) {
  gateway_->answer("AddPortMapping", Pace::drip);
  start_manager();
  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  ASSERT_TRUE(eventually([&] { return gateway_->in_flight("AddPortMapping"); }, 30s)) << "no mapping call; the gateway saw: " << seen();

  const auto stopping = Clock::now();
  core::Status stopped = core::success();
  // A stop that hangs; that it waited for no mapping call is shown by the
  // call's end below, well inside the 10 s the call may take.
  EXPECT_LE(timed(manager().stop(server_.id), 60s, &stopped), 30000);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return !gateway_->exchanges_of("AddPortMapping").front().open; }, 10s));
  const auto call = gateway_->exchanges_of("AddPortMapping").front();
  ASSERT_TRUE(call.closed_by_client) << "the mapping call was not ended";
  EXPECT_LE(ms(*call.closed_by_client - stopping), 5000);
  // The end of the run still removed its mapping.
  EXPECT_FALSE(gateway_->exchanges_of("DeletePortMapping").empty());

  core::Result<ConsoleReceiver> started = core::Error("not started");
  const auto calls_before = gateway_->exchanges_of("AddPortMapping").size();
  EXPECT_LE(timed(manager().start(server_.id), 60s, &started), 30000);
  EXPECT_TRUE(started);
  EXPECT_EQ(status(), ServerStatus::online);
  // The start waited for no mapping call of its own, which drips too: none
  // was over when it was answered.
  const auto calls = gateway_->exchanges_of("AddPortMapping");
  for (std::size_t i = calls_before; i < calls.size(); ++i) EXPECT_TRUE(calls[i].open) << "mapping call " << i;
}

// A removal says whether the gateway answered at all, which decides whether
// another gateway is looked for: a deletion carried out, and a refusal (the
// SOAP fault of a router that no longer holds the mapping), are answers;
// nothing listening at the control address, a removal that drips past its
// limit, or a limit already over, are none.
TEST_F(SlowGateway, ARemovalSaysWhetherTheGatewayAnswered) {
  const auto igd = client();
  const auto within = [](std::chrono::milliseconds limit) { return upnp::CallLimit{Clock::now() + limit, {}}; };
  const auto gateway = igd->search(within(5s));
  ASSERT_TRUE(gateway) << "the gateway saw: " << seen();
  upnp::Gateway nobody = *gateway;
  nobody.control_url = std::string("http://") + testing::kGatewayLan + ":9/ctl/IPConn";

  struct Case {
    const char* name;
    std::function<void()> gateway_does;
    const upnp::Gateway& to;
    std::chrono::milliseconds limit;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"deleted", [] {}, *gateway, 5s, true},
      {"refused", [&] { gateway_->refuse("DeletePortMapping"); }, *gateway, 5s, true},
      {"nothing listening", [] {}, nobody, 5s, false},
      {"dripping past the limit", [&] { gateway_->answer("DeletePortMapping", Pace::drip); }, *gateway, 2s, false},
      {"the limit over", [] {}, *gateway, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.gateway_does();
    const auto began = Clock::now();
    EXPECT_EQ(igd->delete_port_mapping(c.to, upnp::Protocol::tcp, 25565, within(c.limit)), c.answered);
    EXPECT_LE(ms(Clock::now() - began), ms(c.limit) + 5000);
  }
}

TEST_F(SlowGateway, TheRemovalsAtExitEndWithTheirLimit) {
  NetworkSettings settings;
  settings.igd = client();
  settings.upnp.echo_services = echo_.base_urls();
  NetworkReachability reachability(settings);
  ASSERT_TRUE(run(runtime_, reachability.mapper().map_ports(ServerId::random(), 25565, upnp::Protocol::tcp, 1)))
      << "the gateway saw: " << seen();
  gateway_->answer("DeletePortMapping", Pace::drip);
  const auto began = Clock::now();
  unmap_ports_at_exit(runtime_.executor(), reachability, 2s);
  EXPECT_LE(ms(Clock::now() - began), 10000);  // the drip alone lasts more than an hour
  // The removal under way was ended, not left reading.
  EXPECT_TRUE(eventually([&] { return gateway_->open_count() == 0; }, 10s)) << seen();
  const auto removals = gateway_->exchanges_of("DeletePortMapping");
  ASSERT_EQ(removals.size(), 1U);
  ASSERT_TRUE(removals.front().closed_by_client);
  EXPECT_LE(ms(*removals.front().closed_by_client - began), 10000);
}

}  // namespace
}  // namespace hq::server
