// The discovery task on a manual clock with a stand-in responder and a fake
// registry: when the heartbeat sends, what it sends, and what a responder
// that is missing or renames the host changes.

#include "supabase/discovery.hpp"

#include "core/task_handle.hpp"
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hq::supabase {
namespace {

using namespace std::chrono_literals;

// Drives discovery_task through hooks the fixture builds: a token read from token_, a fixed IPv4
// address and computer name, and an mDNS hook that records the service and either fails like a
// missing responder or returns this advertisement carrying renamed_. The ManualClock makes the
// heartbeat period explicit: advance waits until the task sleeps, then moves time on. Requests are
// counted on a FakeHttpServer after a settling wait, and the shared AdvertisedHostName shows which
// name the task took. Each test aborts and joins its task before the next start.
class RenamedAdvertisement final : public platform::MdnsAdvertisement {
 public:
  explicit RenamedAdvertisement(std::string name) : name_(std::move(name)) {}
  std::string host_name() const override { return name_; }

 private:
  std::string name_;
};

class Discovery : public ::testing::Test {
 protected:
  // Without a client no SupabaseClient is set. access_token reads token_ each time it is awaited,
  // so a test can set the token before start.
  DiscoveryOptions options(bool with_client) {
    DiscoveryOptions made;
    made.host_id = "0b6f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f";
    if (with_client) {
      ClientOptions client;
      client.clock = clock_;
      client.timeout = 2s;
      made.client = std::make_shared<SupabaseClient>(registry_.base_url(), "anon-key", client);
    }
    made.access_token = [this]() -> core::Task<std::optional<std::string>> { co_return token_; };
    made.local_ipv4 = [] { return core::Result<std::string>(std::string("192.168.1.20")); };
    // The service is recorded before the responder check, so advertised_ is filled even when
    // advertising fails.
    made.advertise = [this](const platform::MdnsService& service)
        -> core::Result<std::unique_ptr<platform::MdnsAdvertisement>> {
      advertised_ = service;
      if (!responder_) return core::Error("could not reach the mDNS responder (avahi-daemon): Daemon not running");
      return std::unique_ptr<platform::MdnsAdvertisement>(std::make_unique<RenamedAdvertisement>(renamed_));
    };
    made.computer_name = [] { return std::string("DESKTOP-1234"); };
    made.clock = clock_;
    made.mdns_name = name_;
    return made;
  }

  // The task's Status is discarded, and the returned handle is what tests abort and join.
  core::TaskHandle start(DiscoveryOptions made) {
    auto task = discovery_task(std::move(made));
    return core::spawn(runtime_.executor(), [](core::Task<core::Status> body) -> core::Task<void> {
      (void)co_await std::move(body);
    }(std::move(task)));
  }

  // Lets the task reach its next sleep, then moves the clock by `by`.
  void advance(core::Clock::Duration by) {
    // Waiting for one sleeper ensures the clock moves only once the task is blocked in its sleep,
    // so each advance wakes exactly that sleep.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
    clock_->advance(by);
  }
  // Polls for up to 2 s (200 × 10 ms) until the expected count arrives, then waits 50 ms more so
  // that an extra request would still be counted. With an expected count of 0 only the 50 ms wait
  // happens.
  std::size_t requests_after_settling(std::size_t expected) {
    for (int i = 0; i < 200 && registry_.requests().size() < expected; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    return registry_.requests().size();
  }

  test::FakeHttpServer registry_;
  core::Runtime runtime_{2};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<AdvertisedHostName> name_ = std::make_shared<AdvertisedHostName>();
  std::optional<std::string> token_;
  bool responder_ = true;
  std::string renamed_ = "hollowquill.local";
  std::optional<platform::MdnsService> advertised_;
};

// Without a client the service is still advertised with the dashboard's type, name, host, address
// and port 8080. With a client but no token, two full periods send nothing.
TEST_F(Discovery, AdvertisesTheDashboardAndSendsNothingWithoutClientOrToken) {
  auto without_client = start(options(false));
  advance(60s);
  advance(60s);
  ASSERT_TRUE(advertised_);
  EXPECT_EQ(advertised_->type, "_hollowquill._tcp");
  EXPECT_EQ(advertised_->instance_name, "Hollowquill");
  EXPECT_EQ(advertised_->host_name, "hollowquill.local");
  EXPECT_EQ(advertised_->address, "192.168.1.20");
  EXPECT_EQ(advertised_->port, 8080);
  without_client.abort();
  runtime_.block_on(without_client.join());

  auto without_token = start(options(true));
  advance(60s);
  advance(60s);
  EXPECT_EQ(requests_after_settling(0), 0u);
  without_token.abort();
  runtime_.block_on(without_token.join());
}

// With a token present the first beat goes out before any clock advance, then one per 60 s. A 500
// reply does not stop the loop, and the body and shared name carry the host name the responder
// returned.
TEST_F(Discovery, BeatsAtOnceOnceATokenIsStoredThenEveryPeriodAndGoesOnAfterFailures) {
  registry_.route("POST", "/rest/v1/hosts", test::Reply::json(R"({"message":"boom"})", 500));
  token_ = "user-token";
  renamed_ = "hollowquill-2.local";  // the responder found the name taken
  auto task = start(options(true));
  EXPECT_EQ(requests_after_settling(1), 1u);
  advance(60s);
  EXPECT_EQ(requests_after_settling(2), 2u);
  registry_.route("POST", "/rest/v1/hosts", test::Reply::text(204, ""));
  advance(60s);
  EXPECT_EQ(requests_after_settling(3), 3u);

  const auto sent = registry_.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer user-token");
  EXPECT_NE(sent.body.find(R"("host_name":"DESKTOP-1234","id":"0b6f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f")"),
            std::string::npos)
      << sent.body;
  EXPECT_NE(sent.body.find(R"("local_ip":"192.168.1.20","mdns_hostname":"hollowquill-2.local","port":8080})"),
            std::string::npos)
      << sent.body;
  EXPECT_EQ(name_->get(), "hollowquill-2.local");
  task.abort();
  runtime_.block_on(task.join());
}

TEST_F(Discovery, HeartbeatRunsWithoutAResponderButNotWithoutAnAddress) {
  token_ = "user-token";
  responder_ = false;
  registry_.route("POST", "/rest/v1/hosts", test::Reply::text(201, ""));
  auto task = start(options(true));
  EXPECT_EQ(requests_after_settling(1), 1u);
  task.abort();
  runtime_.block_on(task.join());

  auto no_address = options(true);
  // Without an address discovery_task ends with a prefixed error. It runs directly under block_on
  // here, and the count stays at the one earlier request.
  no_address.local_ipv4 = [] { return core::Result<std::string>(core::Error("no default route")); };
  const auto ended = runtime_.block_on(discovery_task(std::move(no_address)));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "no local IPv4 address: no default route");
  EXPECT_EQ(requests_after_settling(1), 1u);
}

}  // namespace
}  // namespace hq::supabase
