// Who may use the API: loopback, the access key, origins, and the cloud mode
// with a fake authentication service.

#include "web/access.hpp"
#include "web/url.hpp"
#include "web_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

using testing::Reply;
using testing::TempDir;
using testing::TestServer;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Router access_router(std::atomic<int>* runs = nullptr) {
  Router api;
  const auto ok = [runs](Request& request) -> core::Task<Response> {
    if (runs) ++*runs;
    co_return Response::text(200, request.access.trusted ? "trusted" : "admitted");
  };
  api.get("/config", ok);
  api.get("/system/network", ok);
  api.get("/servers", ok);
  api.post("/servers", ok);
  Router sockets;
  sockets.socket("/status", [](Request&) -> core::Task<Response> {
    co_return Response::websocket([](Socket&) -> core::Task<void> { co_return; });
  });
  Router root;
  root.nest("/api", api);
  root.nest("/ws", sockets);
  return root;
}

TEST(AccessKeyFile, IsMadeOnceAndKeptPrivate) {
  TempDir data;
  auto first = AccessKey::load_or_create(data.path() / "nested");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->value().size(), 43u);
  EXPECT_EQ(first->value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const auto file = data.path() / "nested" / "access-key";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ::chmod(file.c_str(), 0644);
  auto second = AccessKey::load_or_create(data.path() / "nested");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->value(), first->value());
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::ofstream(file) << "garbage";
  auto replaced = AccessKey::load_or_create(data.path() / "nested");
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced->value(), first->value());
  EXPECT_EQ(replaced->value().size(), 43u);
}

TEST(AccessKeyFile, MatchesOnlyTheWholeKey) {
  const AccessKey key("abc");
  EXPECT_TRUE(key.matches("abc"));
  EXPECT_FALSE(key.matches("abd"));
  EXPECT_FALSE(key.matches("ab"));
  EXPECT_FALSE(key.matches("abcd"));
  EXPECT_FALSE(AccessKey("").matches(""));
}

TEST(AccessHosts, LoopbackHostsAndRedactedTargets) {
  for (const char* host : {"localhost", "LOCALHOST:8080", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"192.168.1.5:8080", "localhost.evil.example", "127.0.0.2", "[::2]", "127.0.0.1:x", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(redact_target("/ws/status?token=abc&x=1&key=K"), "/ws/status?token=REDACTED&x=1&key=REDACTED");
  EXPECT_EQ(redact_target("/api/config"), "/api/config");
  EXPECT_EQ(remove_query_key("/?key=K&tab=2", "key"), "/?tab=2");
  EXPECT_EQ(remove_query_key("/?key=K", "key"), "/");
}

class LocalAccessTest : public ::testing::Test {
 protected:
  LocalAccessTest()
      : key(AccessKey::generate()),
        server(access_router(&runs), std::make_shared<AccessControl>(key, data.path(), nullptr), std::nullopt) {}

  Reply get(const std::string& target, HeaderList headers = {}, const std::string& method = "GET") {
    return testing::send(server.port(), method, target, headers);
  }

  TempDir data;
  AccessKey key;
  std::atomic<int> runs{0};
  TestServer server;
};

TEST_F(LocalAccessTest, TrustsLoopbackAndTheKeyOnly) {
  const HeaderList foreign_host{{"Host", "192.168.1.5:8080"}};
  const std::string origin_self = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"loopback", "GET", "/api/servers", {}, 200, "trusted"},
      {"localhost name", "GET", "/api/servers", {{"Host", "localhost:8080"}}, 200, "trusted"},
      {"foreign host", "GET", "/api/servers", foreign_host, 401, ""},
      {"foreign host, open read", "GET", "/api/config", foreign_host, 200, "admitted"},
      {"foreign host, open read by HEAD", "HEAD", "/api/system/network", foreign_host, 200, ""},
      {"foreign host, key header", "GET", "/api/servers", {{"Host", "192.168.1.5:8080"}, {"X-Hollowquill-Key", key.value()}}, 200, "trusted"},
      {"foreign host, key cookie", "GET", "/api/servers", {{"Host", "192.168.1.5:8080"}, {"Cookie", "a=b; hollowquill_key=" + key.value()}}, 200, "trusted"},
      {"foreign host, wrong key", "GET", "/api/servers", {{"Host", "192.168.1.5:8080"}, {"X-Hollowquill-Key", "nope"}}, 401, ""},
      {"foreign host, wrong cookie", "GET", "/api/servers", {{"Host", "192.168.1.5:8080"}, {"Cookie", "hollowquill_key=nope"}}, 401, ""},
      {"foreign host, key query on POST", "POST", "/api/servers?key=" + key.value(), foreign_host, 200, "trusted"},
      {"foreign origin POST", "POST", "/api/servers", {{"Origin", "http://evil.example"}}, 403, ""},
      {"null origin POST", "POST", "/api/servers", {{"Origin", "null"}}, 403, ""},
      {"own origin POST", "POST", "/api/servers", {{"Origin", origin_self}}, 200, "trusted"},
      {"foreign origin GET", "GET", "/api/servers", {{"Origin", "http://evil.example"}}, 200, "trusted"},
      {"foreign origin socket", "GET", "/ws/status", {{"Origin", "http://evil.example"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 403, ""},
      {"foreign host socket", "GET", "/ws/status", {{"Host", "192.168.1.5:8080"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 401, ""},
      {"foreign host socket, key query", "GET", "/ws/status?key=" + key.value(), {{"Host", "192.168.1.5:8080"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 101, ""},
      {"foreign host socket, wrong key query", "GET", "/ws/status?key=nope", {{"Host", "192.168.1.5:8080"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = get(c.target, c.headers, c.method);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(LocalAccessTest, KeyInTheAddressBecomesACookie) {
  const Reply redirect = get("/servers/x?tab=2&key=" + key.value(), {{"Host", "192.168.1.5:8080"}});
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/servers/x?tab=2");
  const auto cookie = redirect.header("set-cookie").value_or("");
  EXPECT_TRUE(cookie.starts_with("hollowquill_key=" + key.value() + ";")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  const std::string cookie_pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(get("/api/servers", {{"Host", "192.168.1.5:8080"}, {"Cookie", cookie_pair}}).status, 200);

  const Reply wrong = get("/api/servers?key=wrong", {{"Host", "192.168.1.5:8080"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(runs.load(), 1);
}

// The authentication service: two known tokens, one that never answers.
class FakeVerifier final : public TokenVerifier {
 public:
  core::Task<core::Result<std::string>> verify(std::string token) override {
    ++calls;
    if (token == "slow") {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    if (token == "owner-token") co_return std::string("user-owner");
    if (token == "other-token") co_return std::string("user-other");
    co_return core::Error("invalid JWT");
  }
  std::atomic<int> calls{0};
};

TEST(CloudAccess, NeedsATokenOfTheRegisteredAccount) {
  TempDir data;
  auto verifier = std::make_shared<FakeVerifier>();
  AccessOptions options;
  options.verify_timeout = std::chrono::milliseconds(200);
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  TestServer server(access_router(), access, std::nullopt);

  const std::string remote = "192.168.1.5:8080";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases{
      {"no token", "GET", "/api/servers", {{"Host", remote}}, 401},
      {"owner token", "GET", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer owner-token"}}, 200},
      {"owner token in query", "GET", "/api/servers?token=owner-token", {{"Host", remote}}, 200},
      {"header wins over query", "GET", "/api/servers?token=owner-token", {{"Host", remote}, {"Authorization", "Basic eA=="}}, 401},
      {"another account", "GET", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer other-token"}}, 401},
      {"refused token", "GET", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer forged"}}, 401},
      {"service does not answer", "GET", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer slow"}}, 401},
      {"open read", "GET", "/api/config", {{"Host", remote}}, 200},
      {"trusted without token", "GET", "/api/servers", {}, 401},
      {"trusted, another account may register", "GET", "/api/servers", {{"Authorization", "Bearer other-token"}}, 200},
      {"owner token, foreign origin POST", "POST", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer owner-token"}, {"Origin", "http://evil.example"}}, 403},
      {"preflight needs no token", "OPTIONS", "/api/servers", {{"Host", remote}, {"Origin", "http://" + remote}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::send(server.port(), c.method, c.target, c.headers).status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }

  // Accepted tokens are remembered: the owner token was asked about once.
  const int before = verifier->calls.load();
  EXPECT_EQ(testing::send(server.port(), "GET", "/api/servers", {{"Host", remote}, {"Authorization", "Bearer owner-token"}}).status, 200);
  EXPECT_EQ(verifier->calls.load(), before);

  // The registration survives a restart.
  AccessControl again(AccessKey::generate(), data.path(), verifier);
  EXPECT_EQ(again.owner(), "user-owner");
}

// A slow authentication service that accepts nothing and counts how many
// checks it runs at once.
class SlowRefusingVerifier final : public TokenVerifier {
 public:
  core::Task<core::Result<std::string>> verify(std::string) override {
    ++calls;
    const int now = inside.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(40));
    co_await wait.async_wait(boost::asio::use_awaitable);
    inside.fetch_sub(1);
    co_return core::Error("invalid JWT");
  }
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};

// Sends one request per token, all at once, each from its own connection.
std::vector<int> send_all_at_once(std::uint16_t port, const std::vector<std::string>& tokens) {
  std::vector<int> statuses(tokens.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    senders.emplace_back([&, i] {
      statuses[i] = testing::send(port, "GET", "/api/servers",
                                  {{"Host", "192.168.1.5:8080"}, {"Authorization", "Bearer " + tokens[i]}})
                        .status;
    });
  }
  for (auto& sender : senders) sender.join();
  return statuses;
}

TEST(CloudAccess, RefusedTokensAreRememberedAndChecksAreBounded) {
  TempDir data;
  auto verifier = std::make_shared<SlowRefusingVerifier>();
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  TestServer server(access_router(), access, std::nullopt);

  // The same bad token a hundred times: the service is asked once.
  const auto same = send_all_at_once(server.port(), std::vector<std::string>(100, "forged"));
  EXPECT_EQ(std::count(same.begin(), same.end(), 401), 100);
  EXPECT_LE(verifier->calls.load(), 2);
  EXPECT_EQ(send_all_at_once(server.port(), {"forged"}), std::vector<int>{401});
  EXPECT_LE(verifier->calls.load(), 2);

  // A hundred different ones: never more than eight checks at once.
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back("forged-" + std::to_string(i));
  const auto different = send_all_at_once(server.port(), tokens);
  EXPECT_EQ(std::count(different.begin(), different.end(), 401), 100);
  EXPECT_LE(verifier->most.load(), 8);
  EXPECT_GE(verifier->calls.load(), 100);
}

}  // namespace
}  // namespace hq::web
