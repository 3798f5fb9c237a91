// Discord notices: the message bodies, the webhook addresses accepted, the
// answers of a webhook (a local fake), the order of a server's notices, and a
// server without a webhook that sends nothing.

#include "discord/message.hpp"
#include "discord/notifier.hpp"
#include "discord/webhook.hpp"
#include "discord/webhook_address.hpp"

#include "reach/reach_fakes.hpp"
#include "server/fakes.hpp"
#include "server/manager/discord_notices.hpp"
#include "server/manager/local_network.hpp"
#include "server/manager/real_services.hpp"
#include "server/manager_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hq::discord {
namespace {

using namespace std::chrono_literals;
using hq::test::FakeHttpServer;
using hq::test::Reply;
using std::chrono::system_clock;

// 2026-08-17T14:10:34Z
const system_clock::time_point kSent{std::chrono::seconds(1'786'975'834)};

// Reads a data file in binary and strips any trailing CR and LF, so a final line break in the file
// does not break the byte-for-byte comparisons.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HQ_REACH_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

TEST(DiscordMessages, BodiesByteForByte) {
  const std::string cause =
      "Out of Memory — the server ran out of allocated RAM. Try raising the RAM allocation or check for a "
      "memory-leaking plugin/mod.";
  // The online body is stamped 123 ms past the whole second, so its fixture carries a fractional
  // timestamp.
  EXPECT_EQ(message_body(online_notice("Survival", "192.168.1.20", 25565), kSent + 123ms),
            fixture("execute_webhook.request.online.assembled.json"));
  EXPECT_EQ(message_body(crash_notice("Survival", cause, true), kSent),
            fixture("execute_webhook.request.crash.assembled.json"));
  // The name is placed verbatim between the double asterisks, so its own '*' and '_' characters
  // appear unchanged in the description.
  EXPECT_EQ(message_body(offline_notice("*Bold_ Base*"), kSent),
            R"({"embeds":[{"color":7041144,"description":"***Bold_ Base*** has stopped.","footer":{"text":"Hollowquill"},)"
            R"("timestamp":"2026-08-17T14:10:34+00:00","title":"⚪ Server Offline"}]})");
  EXPECT_EQ(message_body(player_count_notice("Survival", 3, 20), kSent),
            R"({"embeds":[{"color":5793266,"description":"**Survival** — 3/20 players currently online.",)"
            R"("footer":{"text":"Hollowquill"},"timestamp":"2026-08-17T14:10:34+00:00","title":"👥 Player Update"}]})");
  // The host is inserted as given, joined to the port with ':' and wrapped in backticks.
  EXPECT_EQ(online_notice("S", "this host", 25565).description,
            "**S** finished booting and is ready to join.\nJoin at `this host:25565`");
  // With false, the crash text says no emergency backup was saved, and the cause follows after a
  // blank line.
  EXPECT_EQ(crash_notice("S", "x", false).description,
            "**S** encountered an issue and crashed.\nNo emergency backup was saved.\n\n*Probable cause:* x");
}

TEST(DiscordMessages, TimestampsShowTheFractionOnlyWhenThereIsOne) {
  // The cases show that a zero fraction is left out, whole milliseconds give three digits, and
  // anything finer gives six, so 1 µs becomes .000001 and not .001.
  const std::vector<std::pair<system_clock::duration, std::string>> cases = {
      {0ns, "2026-08-17T14:10:34+00:00"},
      {123ms, "2026-08-17T14:10:34.123+00:00"},
      {123456us, "2026-08-17T14:10:34.123456+00:00"},
      {1us, "2026-08-17T14:10:34.000001+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(discord_timestamp(kSent + offset), text);
}

TEST(WebhookAddresses, OnlyDiscordsWebhookPathsAndListedLoopbackFakes) {
  const std::vector<std::string> hosts = {"discord.com", "discordapp.com", "127.0.0.1", "[::1]", "example.org"};
  // The cases show that https is required except for listed loopback hosts, the host is compared
  // case-insensitively, surrounding spaces are trimmed and a query is allowed; a fragment, user
  // info, a look-alike host, another path, a missing id and token, CR/LF or an empty string are
  // each refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://discord.com/api/webhooks/123/abc", true},
      {" https://discordapp.com/api/webhooks/123/abc?thread_id=9 ", true},
      {"https://Discord.COM/api/webhooks/123/abc", true},
      {"http://127.0.0.1:8123/api/webhooks/1/t", true},
      {"http://[::1]:8123/api/webhooks/1/t", true},
      {"http://example.org/api/webhooks/1/t", false},  // plain http leaves this machine
      {"http://127.0.0.2/api/webhooks/1/t", false},    // not listed
      {"http://discord.com/api/webhooks/123/abc", false},
      {"https://discord.com.example.net/api/webhooks/1/t", false},
      {"https://discord.com@example.net/api/webhooks/1/t", false},
      {"https://discord.com/api/webhooks/", false},
      {"https://discord.com/api/v9/channels/1/messages", false},
      {"https://discord.com/api/webhooks/1/t#x", false},
      {"ftp://discord.com/api/webhooks/1/t", false},
      {"https://discord.com/api/webhooks/1/t\r\nX-Evil: 1", false},
      {"", false},
  };
  for (const auto& [address, accepted] : cases) {
    const auto checked = check_webhook_address(address, hosts);
    EXPECT_EQ(static_cast<bool>(checked), accepted) << address;
    if (!checked) {
      // No rejection message contains the id and token part of the path.
      EXPECT_EQ(checked.error().message.find("/1/t"), std::string::npos);
    }
  }
}

class FakeWebhook : public ::testing::Test {
 protected:
  WebhookSettings settings() {
    WebhookSettings s;
    // Only the loopback host is listed, which lets the plain-http fake be accepted.
    s.hosts = {"127.0.0.1"};
    // The shared manual clock controls both the body's timestamp and any retry wait.
    s.clock = clock_;
    s.time_limit = 2s;
    return s;
  }
  std::string address() const { return hook_.url("/afc/hpoxyell/80/PkUkEjByIeP"); }
  core::Status send(const WebhookSettings& s, const Notice& notice) {
    return server::testing::run(runtime_, send_embed(s, address(), notice));
  }

  core::Runtime runtime_{2};
  FakeHttpServer hook_;
  // Starting 250 ms past a whole second gives every body a fractional timestamp.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kSent + 250ms);
};

TEST_F(FakeWebhook, A204IsSuccessAndCarriesTheBody) {
  hook_.route("POST", "/afc/hpoxyell/80/PkUkEjByIeP", Reply::text(204, ""));
  ASSERT_TRUE(send(settings(), offline_notice("Survival")));
  const auto seen = hook_.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/afc/hpoxyell/80/PkUkEjByIeP");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body is stamped with settings.clock at the moment of sending, not with the system clock.
  EXPECT_EQ(seen[0].body, message_body(offline_notice("Survival"), kSent + 250ms));
}

TEST_F(FakeWebhook, FailuresAreOneErrorEachWithoutTheAddress) {
  struct Case {
    Reply reply;
    std::string error;
    std::size_t requests;
  };
  // The body says 64.57 and the header says 65, and the expected "65 s" fits either the header or
  // the body rounded up.
  auto limited = [](double seconds) {
    return Reply::json(R"({"message": "You are being rate limited.", "retry_after": )" + std::to_string(seconds) +
                           R"(, "global": false})",
                       429)
        .header("Retry-After", "65");
  };
  std::vector<Case> cases = {
      {Reply::json(fixture("execute_webhook.response.404.unknown_webhook.json"), 404),
       "the Discord webhook answered with HTTP status 404", 1},
      {Reply::json(R"({"embeds": ["0"]})", 400), "the Discord webhook answered with HTTP status 400", 1},
      {Reply::redirect("/elsewhere/afc/hpoxyell/80/PkUkEjByIeP", 307), "", 1},
      {limited(64.57), "the Discord webhook is rate limited (HTTP status 429) for 65 s", 1},
  };
  Reply stalled = Reply::text(204, "");
  stalled.delay_before_headers = 5s;
  // The reply is held back 5 s before its headers, well past the 500 ms time_limit, so the send
  // must fail with a single request.
  cases.push_back({stalled, "", 1});
  auto s = settings();
  // The 65 s wait is longer than 10 s, so the rate-limited case gives up without a second request.
  s.longest_retry_wait = 10s;
  s.time_limit = 500ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    hook_.clear_requests();
    hook_.route("POST", "/afc/hpoxyell/80/PkUkEjByIeP", c.reply);
    const auto sent = send(s, online_notice("S", "10.0.0.2", 25565));
    ASSERT_FALSE(sent);
    if (!c.error.empty()) {
      EXPECT_EQ(sent.error().message, c.error);
    }
    // Whatever the failure, the message never contains the token.
    EXPECT_EQ(sent.error().message.find("SeCrEtToKeN"), std::string::npos) << sent.error().message;
    EXPECT_EQ(hook_.requests().size(), c.requests);
  }
}

TEST_F(FakeWebhook, A429IsRetriedOnceAfterTheWaitItNames) {
  std::atomic<int> answered{0};
  std::atomic<bool> second_ok{true};
  hook_.route("POST", "/afc/hpoxyell/80/PkUkEjByIeP", [&](const hq::test::RecordedRequest&) {
    // The post-increment makes the first call return 429; later calls return 429 only when
    // second_ok is false.
    if (answered++ == 0 || !second_ok) {
      return Reply::json(R"({"message": "You are being rate limited.", "retry_after": 2.5, "global": false})", 429);
    }
    return Reply::text(204, "");
  });
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    answered = 0;
    second_ok = ok;
    hook_.clear_requests();
    const WebhookSettings s = settings();
    auto sending = send_embed(s, address(), offline_notice("S"));
    // The send is spawned as a future so that the test thread can advance the clock while the send
    // sleeps.
    auto task = boost::asio::co_spawn(runtime_.executor(), std::move(sending), boost::asio::use_future);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
    EXPECT_EQ(hook_.requests().size(), 1U);
    // 2499 ms leaves the 2.5 s wait unfinished; the extra 1 ms completes it.
    clock_->advance(2499ms);
    EXPECT_EQ(clock_->sleepers(), 1U);  // not before the wait is over
    clock_->advance(1ms);
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    const auto sent = task.get();
    // When the second answer is also 429 the send fails, still after exactly two requests, so
    // there is no third attempt.
    EXPECT_EQ(static_cast<bool>(sent), ok);
    EXPECT_EQ(hook_.requests().size(), 2U);
    // The retry carries the time it was sent.
    EXPECT_EQ(hook_.requests()[1].body, message_body(offline_notice("S"), clock_->utc_now()));
  }
}

TEST_F(FakeWebhook, AServersNoticesArriveInTheOrderTheyWereGiven) {
  Reply slow = Reply::text(204, "");
  // Each reply takes 200 ms, so concurrent sends could finish out of order; the expected order
  // shows the notices are sent one after another.
  slow.delay_before_headers = 200ms;
  hook_.route("POST", "/afc/hpoxyell/80/PkUkEjByIeP", slow);
  Notifier notifier(settings());
  notifier.notify_online(address(), "S", "10.0.0.2", 25565);
  notifier.notify_player_count(address(), "S", 1, 20);
  notifier.notify_player_count(address(), "S", 0, 20);
  notifier.notify_crash(address(), "S", "boom", false);
  notifier.notify_offline(address(), "S");
  // pending() reaches zero once every queued notice has been handled.
  ASSERT_TRUE(server::testing::eventually([&] { return notifier.pending() == 0; }));
  std::vector<std::string> descriptions;
  for (const auto& request : hook_.requests()) {
    const auto body = boost::json::parse(request.body);
    descriptions.emplace_back(body.at("embeds").at(0).at("description").as_string());
  }
  EXPECT_EQ(descriptions, (std::vector<std::string>{
                              "**S** finished booting and is ready to join.\nJoin at `10.0.0.2:25565`",
                              "**S** — 1/20 players currently online.",
                              "**S** — 0/20 players currently online.",
                              "**S** encountered an issue and crashed.\nNo emergency backup was saved.\n\n*Probable cause:* boom",
                              "**S** has stopped.",
                          }));
}

}  // namespace
}  // namespace hq::discord

namespace hq::server {
namespace {

using namespace std::chrono_literals;

// A whole life of two stand-in servers, one with a webhook and one without,
// under the product's notices and crash handling.
TEST(ServerNotices, OnlyAServerWithAWebhookSendsNotices) {
  hq::test::TempDir temp;
  hq::test::FakeHttpServer hook;
  hook.route("POST", "/api/webhooks/7/token", hq::test::Reply::text(204, ""));
  core::Runtime runtime(3);

  discord::WebhookSettings settings;
  settings.hosts = {"127.0.0.1"};
  // Builds the notice service that the manager uses, limited to the listed loopback host.
  auto notices = discord_notices(settings);
  ManagerServices services = real_services(temp / "data");
  // Fake provisioning, plus a recording firewall and sender below, keep this test off the network
  // and away from the host's firewall.
  services.provisioning = std::make_shared<testing::FakeProvisioning>();
  services.notices = notices;
  LocalNetworkOptions network;
  network.firewall = std::make_shared<hq::test::RecordingFirewall>();
  network.sender = std::make_shared<hq::test::RecordingSender>();
  services.reachability = combined_reachability(nullptr, local_network_service(network));
  ManagerOptions options;
  options.clock = std::make_shared<core::SystemClock>();
  // Short watch and stop-check periods let the crash and the stop be noticed quickly.
  options.watch_period = 100ms;
  options.stop_check_period = 100ms;
  auto manager = testing::make_manager(runtime, temp / "servers", services, options);

  // One life: start, a player joins, a crash, a wait until the server is both gone and marked
  // offline, then a restart and a stop; the restart must wait for offline status.
  auto life = [&](ServerInstance server) {
    // Player-count updates are turned on so that the join produces a notice.
    server.config.discord_player_count_updates = true;
    testing::prepare_standin_folder(server);
    testing::run(runtime, manager->upsert(server));
    ASSERT_TRUE(testing::run(runtime, manager->start(server.id)).ok());
    ASSERT_TRUE(testing::run(runtime, manager->send_command(server.id, "standin join Steve")));
    ASSERT_TRUE(testing::eventually([&] { return testing::run(runtime, manager->get(server.id))->player_count == 1; }));
    ASSERT_TRUE(testing::run(runtime, manager->send_command(server.id, "standin crash")));
    ASSERT_TRUE(testing::eventually([&] { return !manager->is_running_now(server.id); }));
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::run(runtime, manager->get(server.id))->status == ServerStatus::offline; }));
    ASSERT_TRUE(testing::run(runtime, manager->start(server.id)).ok());
    ASSERT_TRUE(testing::run(runtime, manager->stop(server.id)));
  };
  auto quiet = testing::make_server(temp / "servers", "Quiet");
  life(quiet);
  auto loud = testing::make_server(temp / "servers", "Loud");
  // Only Loud has a webhook URL; Quiet runs the same life with none.
  loud.config.discord_webhook_url = hook.url("/api/webhooks/7/token");
  life(loud);

  // Loud: online, player count, crash, online, offline; Quiet: nothing at all.
  ASSERT_TRUE(testing::eventually([&] { return hook.requests().size() >= 5; }));
  std::this_thread::sleep_for(300ms);  // room for a stray sixth
  std::vector<std::string> titles;
  for (const auto& request : hook.requests()) {
    const auto body = boost::json::parse(request.body);
    const auto& embed = body.at("embeds").at(0);
    const std::string description(embed.at("description").as_string());
    // Quiet's name must never appear, so none of these requests came from it.
    EXPECT_EQ(description.find("Quiet"), std::string::npos);
    titles.push_back(std::string(embed.at("title").as_string()));
    if (titles.back() == "🔴 Server Crash Alert") {
      // The crash notice is expected to say that no emergency backup was saved.
      EXPECT_NE(description.find("No emergency backup was saved."), std::string::npos);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"🟢 Server Online", "👥 Player Update", "🔴 Server Crash Alert",
                                              "🟢 Server Online", "⚪ Server Offline"}));
}

}  // namespace
}  // namespace hq::server
