// Who may use the API: loopback, the access key, origins, and the cloud mode
// with a fake authentication service.

#include "core/clock.hpp"
#include "support/fake_http_server.hpp"
#include "web/access.hpp"
#include "web/token_verifier_http.hpp"
#include "web/url.hpp"
#include "web_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
using testing::base64url;
using testing::jwt;
using testing::jwt_with_payload;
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

// A page of another origin may link to the dashboard (a GET) but not act in
// it, whether it shows itself by Origin, by Sec-Fetch-Site or only by Referer.
TEST_F(LocalAccessTest, PagesOfOtherOriginsMayReadButNotAct) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    HeaderList headers;
    bool cross_site;
  };
  const std::vector<Case> cases{
      {"foreign Origin", {{"Origin", "http://evil.example"}}, true},
      {"Origin null", {{"Origin", "null"}}, true},
      {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/page"}}, true},
      {"foreign Referer alone", {{"Referer", "http://evil.example/page"}}, true},
      {"Referer of another port", {{"Referer", "http://127.0.0.1:1/"}}, true},
      {"Sec-Fetch-Site same-site alone", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"none at all", {}, false},
      {"own Origin", {{"Origin", self}}, false},
      {"own Referer alone", {{"Referer", self + "/servers/x?tab=files"}}, false},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", self + "/"}}, false},
  };
  const HeaderList upgrade{{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get("/api/servers", c.headers, "POST").status, c.cross_site ? 403 : 200);
    EXPECT_EQ(get("/api/servers", c.headers, "GET").status, 200);
    HeaderList socket = c.headers;
    socket.insert(socket.end(), upgrade.begin(), upgrade.end());
    EXPECT_EQ(get("/ws/status", socket).status, c.cross_site ? 403 : 101);
  }
}

TEST(AccessPeers, IPv6AddressesCountByTheirSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
      {"fd00:1:2:3::1", "fd00:1:2:3::/64"},
      {"fd00:1:2:4::1", "fd00:1:2:4::/64"},
      {"fe80::1", "fe80::/64"},
      {"", ""},
  };
  for (const auto& [address, group] : cases) EXPECT_EQ(peer_group(address), group) << address;
}

// The authentication service: two known tokens, one that never answers.
class FakeVerifier final : public TokenVerifier {
 public:
  core::Task<TokenVerdict> verify(std::string token) override {
    ++calls;
    if (token == "slow") {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    if (token == "owner-token") co_return TokenVerdict::accept("user-owner");
    if (token == "other-token") co_return TokenVerdict::accept("user-other");
    co_return TokenVerdict::refuse("invalid JWT");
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // the slow check takes 20 s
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
  core::Task<TokenVerdict> verify(std::string) override {
    ++calls;
    const int now = inside.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(40));
    co_await wait.async_wait(boost::asio::use_awaitable);
    inside.fetch_sub(1);
    co_return TokenVerdict::refuse("invalid JWT");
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

  // A hundred different ones from one address: never more than two checks
  // at once, nor more than thirty a minute; the rest are refused unasked.
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back("forged-" + std::to_string(i));
  const auto different = send_all_at_once(server.port(), tokens);
  EXPECT_EQ(std::count(different.begin(), different.end(), 401), 100);
  EXPECT_LE(verifier->most.load(), 2);
  EXPECT_LE(verifier->calls.load(), 2 + 30);
}

// The real verifier against a fake authentication service: only its 401 and
// 403 are remembered; a time-out, a 5xx, a 429 or a redirect refuses that one
// request, and the next one asks again.
TEST(CloudAccess, OnlyRefusalsOfTheServiceAreRemembered) {
  test::FakeHttpServer auth;
  test::FakeHttpServer elsewhere;
  const auto user = test::Reply::json(R"({"id":"user-owner","aud":"authenticated"})");
  auto slow = user;
  slow.delay_before_headers = 3s;
  struct Case {
    std::string token;
    std::vector<test::Reply> replies;  // the last one repeats
    std::vector<int> statuses;
    int asked;
  };
  const std::vector<Case> cases{
      {"times-out-once", {slow, user}, {401, 200, 200}, 2},
      {"refused-401", {test::Reply::json(R"({"msg":"invalid JWT"})", 401)}, {401, 401}, 1},
      {"refused-403", {test::Reply::json(R"({"code":403,"error_code":"bad_jwt"})", 403)}, {401, 401}, 1},
      {"server-error", {test::Reply::text(503, "upstream"), user}, {401, 200}, 2},
      {"rate-limited", {test::Reply::json(R"({"msg":"slow down"})", 429), user}, {401, 200}, 2},
      {"redirected", {test::Reply::redirect(elsewhere.url("/auth/v1/user")), user}, {401, 200}, 2},
  };
  std::mutex mutex;
  std::map<std::string, int> asked;
  auth.route("GET", "/auth/v1/user", [&](const test::RecordedRequest& request) {
    const std::string token = request.header("authorization").value_or("").substr(7);
    std::lock_guard lock(mutex);
    const int turn = asked[token]++;
    for (const auto& c : cases) {
      if (c.token == token) return c.replies[std::min(static_cast<std::size_t>(turn), c.replies.size() - 1)];
    }
    return test::Reply::json("{}", 401);
  });
  elsewhere.route("GET", "/auth/v1/user", user);

  TempDir data;
  AccessOptions options;
  options.verify_timeout = 5s;
  auto verifier = std::make_shared<HttpTokenVerifier>(server::SupabaseSettings{auth.base_url(), "anon-key"}, 500ms);
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  TestServer server(access_router(), access, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    for (const int status : c.statuses) {
      EXPECT_EQ(testing::send(server.port(), "GET", "/api/servers",
                              {{"Host", "192.168.1.5:8080"}, {"Authorization", "Bearer " + c.token}})
                    .status,
                status);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked[c.token], c.asked);
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token went to the redirect's address";
}

// A token from the address is decoded before it goes into the header sent
// to the service: no decoded byte may end that header's line.
TEST(CloudAccess, TokensThatWouldEndTheHeaderLineAreNeverSent) {
  test::FakeHttpServer auth;
  auth.route("GET", "/auth/v1/user", test::Reply::json(R"({"id":"user-owner"})"));
  TempDir data;
  auto verifier = std::make_shared<HttpTokenVerifier>(server::SupabaseSettings{auth.base_url(), "anon-key"}, 2s);
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  TestServer server(access_router(), access, std::nullopt);
  for (const char* token : {"made-up%0D%0AX-Injected:%20yes", "made-up%0AX-Injected:%20yes", "made-up%00"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(testing::send(server.port(), "GET", std::string("/api/servers?token=") + token,
                            {{"Host", "192.168.1.5:8080"}})
                  .status,
              401);
  }
  EXPECT_TRUE(auth.requests().empty());
}

// Requests made without a connection, for the checks themselves.
std::unique_ptr<Request> token_request(const std::string& remote, const std::string& token, bool loopback = false) {
  auto request = std::make_unique<Request>();
  request->method = Method::get;
  request->method_text = "GET";
  request->target = request->path = "/api/servers";
  request->headers.set("host", loopback ? "127.0.0.1:8080" : "192.168.1.2:8080");
  request->headers.set("authorization", "Bearer " + token);
  request->remote_address = remote;
  request->remote_loopback = loopback;
  return request;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Accepts the owner's tokens at once; holds every other check until let go,
// then refuses it.
class HoldingVerifier final : public TokenVerifier {
 public:
  core::Task<TokenVerdict> verify(std::string token) override {
    ++calls;
    if (token.starts_with("owner")) co_return TokenVerdict::accept("user-owner");
    ++inside;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    while (held.load()) {
      wait.expires_after(5ms);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    --inside;
    co_return TokenVerdict::refuse("invalid JWT");
  }
  std::atomic<bool> held{true};
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
};

TEST(CloudAccess, UntrustedChecksAreBoundedAndTheOwnersNeverWaitForThem) {
  TempDir data;
  auto verifier = std::make_shared<HoldingVerifier>();
  auto clock = std::make_shared<core::ManualClock>();
  AccessOptions options;
  options.verify_timeout = 60s;
  options.concurrent_checks = 4;
  options.clock = clock;
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  core::Runtime runtime(2);
  std::vector<std::unique_ptr<Request>> requests;
  const auto start = [&](const std::string& remote, const std::string& token, bool loopback = false) {
    requests.push_back(token_request(remote, token, loopback));
    return boost::asio::co_spawn(runtime.executor(), access->admit(*requests.back()), boost::asio::use_future);
  };
  const auto at_once = [](std::future<bool>& admitted) {
    return admitted.wait_for(5s) == std::future_status::ready && !admitted.get();
  };

  // The owner's phone signs in on the LAN before the others come.
  auto phone = start("192.168.1.7", "owner-phone");
  ASSERT_TRUE(phone.get());

  // Two checks at once from one address; a third is refused unasked, also
  // when the address comes mapped into IPv6.
  auto a1 = start("192.168.1.7", "made-up-1");
  auto a2 = start("192.168.1.7", "made-up-2");
  ASSERT_TRUE(eventually([&] { return verifier->inside == 2; }));
  auto a3 = start("::ffff:192.168.1.7", "made-up-3");
  EXPECT_TRUE(at_once(a3));

  // IPv6 addresses count by their /64.
  auto b1 = start("fd00:1:2:3::1", "made-up-4");
  auto b2 = start("fd00:1:2:3:ffff::9", "made-up-5");
  ASSERT_TRUE(eventually([&] { return verifier->inside == 4; }));
  auto b3 = start("fd00:1:2:3::2", "made-up-6");
  EXPECT_TRUE(at_once(b3));
  EXPECT_EQ(verifier->calls, 5);

  // Another /64 has room, but waits for one of the four places in all.
  auto c1 = start("fd00:1:2:4::1", "made-up-7");
  EXPECT_EQ(c1.wait_for(300ms), std::future_status::timeout);

  // Meanwhile this machine signs in with a new token, the phone's accepted
  // token passes unasked, and after the phone's token was dropped (two
  // lifetimes unused) its check does not wait either, though it comes from
  // the address that is at its bounds.
  auto desk = start("127.0.0.1", "owner-desk", true);
  ASSERT_EQ(desk.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(desk.get());
  auto phone_again = start("192.168.1.7", "owner-phone");
  ASSERT_EQ(phone_again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(phone_again.get());
  EXPECT_EQ(verifier->calls, 6);
  clock->advance(3min);
  auto phone_later = start("192.168.1.7", "owner-phone");
  ASSERT_EQ(phone_later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(phone_later.get());
  EXPECT_EQ(verifier->calls, 7);

  verifier->held = false;
  for (auto* waiting : {&a1, &a2, &b1, &b2, &c1}) EXPECT_FALSE(waiting->get());
  EXPECT_EQ(verifier->calls, 8);

  // Thirty checks a minute per address; then none until the minute has passed.
  for (int i = 0; i < 30; ++i) {
    auto request = token_request("192.168.1.8", "minute-" + std::to_string(i));
    EXPECT_FALSE(runtime.block_on(access->admit(*request)));
  }
  EXPECT_EQ(verifier->calls, 38);
  auto over = token_request("192.168.1.8", "minute-30");
  EXPECT_FALSE(runtime.block_on(access->admit(*over)));
  EXPECT_EQ(verifier->calls, 38);
  clock->advance(61s);
  auto next_minute = token_request("192.168.1.8", "minute-31");
  EXPECT_FALSE(runtime.block_on(access->admit(*next_minute)));
  EXPECT_EQ(verifier->calls, 39);
}

TEST(CloudAccess, PagesOfOtherOriginsOnThisMachineNeverFillTheOwnersLane) {
  TempDir data;
  auto verifier = std::make_shared<HoldingVerifier>();
  AccessOptions options;
  options.verify_timeout = 60s;
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  core::Runtime runtime(2);
  std::vector<std::unique_ptr<Request>> requests;
  const auto start = [&](std::unique_ptr<Request> request) {
    requests.push_back(std::move(request));
    return boost::asio::co_spawn(runtime.executor(), access->admit(*requests.back()), boost::asio::use_future);
  };

  // A page of another site open in the owner's browser loads images of the
  // dashboard's address, each with a made-up token in its query.
  std::vector<std::future<bool>> page;
  for (int i = 0; i < 12; ++i) {
    auto request = token_request("127.0.0.1", "", true);
    request->headers.erase("authorization");
    request->query = "token=made-up-" + std::to_string(i);
    request->target = "/api/servers?" + request->query;
    request->headers.set("sec-fetch-site", "cross-site");
    page.push_back(start(std::move(request)));
  }
  // They count against their address like a stranger's: two are asked
  // about, the others are refused unasked.
  const auto answered_now = [&] {
    return std::count_if(page.begin(), page.end(),
                         [](auto& admitted) { return admitted.wait_for(0s) == std::future_status::ready; });
  };
  const bool bounded = eventually([&] { return answered_now() == 10; }, 5s);
  EXPECT_TRUE(bounded);
  EXPECT_EQ(verifier->inside, 2);

  // The dashboard on this machine signs in meanwhile without waiting.
  auto desk = start(token_request("127.0.0.1", "owner-desk", true));
  const bool answered = desk.wait_for(5s) == std::future_status::ready;
  verifier->held = false;
  ASSERT_TRUE(answered);
  EXPECT_TRUE(desk.get());
  for (auto& admitted : page) EXPECT_FALSE(admitted.get());
  EXPECT_EQ(verifier->calls, 3);
}

// Answers as told.
class SwitchedVerifier final : public TokenVerifier {
 public:
  enum class Mode { accept, fail, refuse };
  core::Task<TokenVerdict> verify(std::string) override {
    ++calls;
    switch (mode.load()) {
      case Mode::accept:
        co_return TokenVerdict::accept("user-owner");
      case Mode::fail:
        co_return TokenVerdict::fail("status 503");
      case Mode::refuse:
        break;
    }
    co_return TokenVerdict::refuse("invalid JWT");
  }
  std::atomic<Mode> mode{Mode::accept};
  std::atomic<int> calls{0};
};

TEST(CloudAccess, TheOwnersTokenIsCheckedAgainInTheBackgroundAndOutlivesAnOutageByOneLifetime) {
  using Mode = SwitchedVerifier::Mode;
  TempDir data;
  auto verifier = std::make_shared<SwitchedVerifier>();
  auto clock = std::make_shared<core::ManualClock>();
  AccessOptions options;  // believed 60 s, checked again in the last 10 s
  options.clock = clock;
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  core::Runtime runtime(2);
  const auto phone = [&] {
    auto request = token_request("192.168.1.20", "phone-token");
    return runtime.block_on(access->admit(*request));
  };
  const auto settled = [&] { return eventually([&] { return access->rechecks_under_way() == 0; }); };

  EXPECT_TRUE(phone());
  EXPECT_EQ(verifier->calls, 1);
  clock->advance(45s);  // believed without asking
  EXPECT_TRUE(phone());
  EXPECT_EQ(verifier->calls, 1);
  clock->advance(10s);  // 55 s: the last 10 s, asked again in the background
  EXPECT_TRUE(phone());
  ASSERT_TRUE(settled());
  EXPECT_EQ(verifier->calls, 2);

  // The service goes away; the token was last accepted at 55 s.
  verifier->mode = Mode::fail;
  clock->advance(50s);  // 105 s
  EXPECT_TRUE(phone());
  ASSERT_TRUE(settled());
  EXPECT_EQ(verifier->calls, 3);
  clock->advance(5s);  // 110 s: a failed re-check is not tried again so soon
  EXPECT_TRUE(phone());
  ASSERT_TRUE(settled());
  EXPECT_EQ(verifier->calls, 3);
  clock->advance(60s);  // 170 s: past its end, within one more lifetime
  EXPECT_TRUE(phone());
  ASSERT_TRUE(settled());
  EXPECT_EQ(verifier->calls, 4);
  clock->advance(6s);  // 176 s: dropped; each request asks, none is refused for long
  EXPECT_FALSE(phone());
  EXPECT_FALSE(phone());
  EXPECT_EQ(verifier->calls, 6);
  verifier->mode = Mode::accept;
  EXPECT_TRUE(phone());
  EXPECT_EQ(verifier->calls, 7);

  // A re-check answered 401 drops the token at once, and that is remembered.
  verifier->mode = Mode::refuse;
  clock->advance(55s);
  EXPECT_TRUE(phone());
  ASSERT_TRUE(settled());
  EXPECT_EQ(verifier->calls, 8);
  EXPECT_FALSE(phone());
  EXPECT_EQ(verifier->calls, 8);
  clock->advance(31s);
  EXPECT_FALSE(phone());
  EXPECT_EQ(verifier->calls, 9);
}

TEST(TokenExpiry, IsTheExpClaimOfTheTokensPayload) {
  const core::Clock::UtcTime at(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    std::string token;
    std::optional<core::Clock::UtcTime> expiry;
  };
  const std::vector<Case> cases{
      {"whole seconds", jwt("user-owner", at), at},
      {"a fraction", jwt_with_payload(R"({"exp":1700000000.75})"), at},
      {"padded payload", base64url("{}") + "." + base64url(R"({"exp":1700000000})") + "==." + base64url("s"), at},
      {"far future", jwt_with_payload(R"({"exp":1e300})"), core::Clock::UtcTime(std::chrono::seconds(7'258'118'400))},
      {"no exp", jwt_with_payload(R"({"sub":"user-owner"})"), std::nullopt},
      {"exp as text", jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {"negative exp", jwt_with_payload(R"({"exp":-5})"), std::nullopt},
      {"payload not JSON", base64url("{}") + "." + base64url("exp=1700000000") + "." + base64url("s"), std::nullopt},
      {"payload not base64url", base64url("{}") + ".e30+/." + base64url("s"), std::nullopt},
      {"two parts", base64url("{}") + "." + base64url(R"({"exp":1700000000})"), std::nullopt},
      {"four parts", jwt("user-owner", at) + ".more", std::nullopt},
      {"opaque token", "phone-token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_expiry(c.token), c.expiry);
  }
}

// The sign-in service stops answering (its answers drip, it refuses
// connections, it answers 503) after it accepted the owner's token: for
// three lifetimes, and as long as the token itself runs, the owner's calls
// pass, from the LAN and from this machine. Another account's token is not
// believed past its usual time, and a token the service refuses never is.
TEST(CloudAccess, TheOwnerKeepsAccessUntilTheTokensExpiryWhileTheSignInServiceCannotAnswer) {
  enum class Outage { drips, refuses_connections, server_error };
  for (const Outage outage : {Outage::drips, Outage::refuses_connections, Outage::server_error}) {
    SCOPED_TRACE(static_cast<int>(outage));
    auto clock = std::make_shared<core::ManualClock>();
    const std::string owner_token = jwt("user-owner", clock->utc_now() + 1h);
    const std::string other_token = jwt("user-other", clock->utc_now() + 1h);
    const std::string refused_token = jwt("user-owner", clock->utc_now() + 1h) + "x";
    std::atomic<bool> down{false};
    auto auth = std::make_optional<test::FakeHttpServer>();
    auth->route("GET", "/auth/v1/user", [&](const test::RecordedRequest& request) {
      const std::string token = request.header("authorization").value_or("").substr(7);
      if (token == refused_token) return test::Reply::json(R"({"msg":"invalid JWT"})", 401);
      if (down && outage == Outage::drips) return test::Reply::drip(1, 300ms, "application/json");
      if (down) return test::Reply::text(503, "upstream unavailable");
      return test::Reply::json(token == other_token ? R"({"id":"user-other"})" : R"({"id":"user-owner"})");
    });
    TempDir data;
    AccessOptions options;  // believed 60 s, checked again in the last 10 s
    options.clock = clock;
    options.verify_timeout = 1s;
    auto verifier = std::make_shared<HttpTokenVerifier>(server::SupabaseSettings{auth->base_url(), "anon-key"}, 1s);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
    ASSERT_TRUE(access->register_owner("user-owner").ok());
    TestServer server(access_router(), access, std::nullopt);
    const auto from_lan = [&](const std::string& token) {
      return testing::send(server.port(), "GET", "/api/servers",
                           {{"Host", "192.168.1.5:8080"}, {"Authorization", "Bearer " + token}})
          .status;
    };
    const auto from_here = [&](const std::string& token) {
      return testing::send(server.port(), "GET", "/api/servers", {{"Authorization", "Bearer " + token}}).status;
    };

    EXPECT_EQ(from_lan(owner_token), 200);
    EXPECT_EQ(from_here(other_token), 200);  // a trusted request with an accepted token
    down = true;
    if (outage == Outage::refuses_connections) auth.reset();
    for (auto waited = 0s; waited < 180s; waited += 10s) {
      clock->advance(10s);
      SCOPED_TRACE(waited.count());
      ASSERT_EQ(from_lan(owner_token), 200);
      ASSERT_EQ(from_here(owner_token), 200);
    }
    EXPECT_EQ(from_here(other_token), 401);
    EXPECT_EQ(from_lan(refused_token), 401);
    EXPECT_EQ(from_here(refused_token), 401);
    // The token's own expiry ends it; the browser could not renew it meanwhile.
    clock->advance(1h);
    EXPECT_EQ(from_lan(owner_token), 401);
    ASSERT_TRUE(eventually([&] { return access->rechecks_under_way() == 0; }));
  }
}

// Answers as the test sets them, by token.
class ScriptedVerifier final : public TokenVerifier {
 public:
  core::Task<TokenVerdict> verify(std::string token) override {
    std::lock_guard lock(mutex);
    if (const auto found = verdicts.find(token); found != verdicts.end()) co_return found->second;
    co_return TokenVerdict::fail("no answer");
  }
  std::mutex mutex;
  std::map<std::string, TokenVerdict> verdicts;
};

// An owner's token held to its expiry is believed at most 24 hours after it
// was last accepted, survives the pruning that another token's acceptance
// makes, and ends at once when the service refuses it.
TEST(CloudAccess, AnOwnersTokenHeldToItsExpiryIsBelievedADayAtMost) {
  auto clock = std::make_shared<core::ManualClock>();
  const std::string phone = jwt("user-owner", clock->utc_now() + 48h);
  const std::string laptop = jwt("user-owner", clock->utc_now() + 48h, "s2");
  auto verifier = std::make_shared<ScriptedVerifier>();
  verifier->verdicts = {{phone, TokenVerdict::accept("user-owner")}, {laptop, TokenVerdict::accept("user-owner")}};
  TempDir data;
  AccessOptions options;
  options.clock = clock;
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  core::Runtime runtime(2);
  const auto admitted = [&](const std::string& token) {
    auto request = token_request("192.168.1.20", token);
    const bool passed = runtime.block_on(access->admit(*request));
    EXPECT_TRUE(eventually([&] { return access->rechecks_under_way() == 0; }));
    return passed;
  };

  EXPECT_TRUE(admitted(phone));
  EXPECT_TRUE(admitted(laptop));
  {
    std::lock_guard lock(verifier->mutex);
    verifier->verdicts = {{"visitor", TokenVerdict::accept("user-other")},
                          {laptop, TokenVerdict::refuse("invalid JWT")}};
  }
  clock->advance(3min);
  EXPECT_FALSE(admitted("visitor"));  // accepted, not the owner's: and every old entry is pruned
  EXPECT_TRUE(admitted(phone));
  EXPECT_TRUE(admitted(laptop));  // its re-check is refused: dropped at once
  EXPECT_FALSE(admitted(laptop));
  clock->advance(23h);
  EXPECT_TRUE(admitted(phone));
  clock->advance(1h);  // a day after the service last accepted it
  EXPECT_FALSE(admitted(phone));
}

// The owner's program on one data folder, stopped and started again, on a
// test clock, asking a sign-in service that answers as the test sets it.
class OwnersProgram {
 public:
  OwnersProgram() { options_.clock = clock; }
  ~OwnersProgram() { stop(); }

  // Starts it; the account registered at the first start (unless told not
  // to) stays registered.
  void start(std::map<std::string, TokenVerdict> verdicts = {}, bool registered = true) {
    stop();
    auto verifier = std::make_shared<ScriptedVerifier>();
    verifier->verdicts = std::move(verdicts);
    access_ = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, options_);
    if (registered && !access_->owner()) {
      EXPECT_TRUE(access_->register_owner("user-owner").ok());
    }
  }
  // Registers the host as the registration route does: the token's account
  // as the service names it becomes the owner.
  void register_with(const std::string& token) {
    const auto account = runtime_.block_on(access_->account_of(token));
    ASSERT_TRUE(account);
    ASSERT_TRUE(access_->register_owner(*account).ok());
  }
  // Stops it once what it was writing is written.
  void stop() {
    std::weak_ptr<AccessControl> gone = access_;
    access_.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  bool admitted(const std::string& token) {
    auto request = token_request("192.168.1.20", token);
    const bool passed = runtime_.block_on(access_->admit(*request));
    EXPECT_TRUE(eventually([&] { return access_->rechecks_under_way() == 0; }));
    return passed;
  }

  std::filesystem::path file() const { return data.path() / "cloud-owner-tokens"; }
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The tokens the file keeps, once they are as `wanted` (or after 10 s).
  boost::json::array kept_when(const std::function<bool(const boost::json::array&)>& wanted) const {
    boost::json::array tokens;
    eventually([&] {
      boost::system::error_code error;
      const auto document = boost::json::parse(file_text(), error);
      if (error || !document.is_object() || !document.as_object().contains("tokens")) return false;
      tokens = document.at("tokens").as_array();
      return wanted(tokens);
    });
    return tokens;
  }
  boost::json::array kept(std::size_t count) const {
    return kept_when([count](const boost::json::array& tokens) { return tokens.size() == count; });
  }
  void rewrite(const boost::json::array& tokens) const {
    std::filesystem::remove(file());
    std::ofstream(file()) << boost::json::serialize(boost::json::object{{"tokens", tokens}});
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  TempDir data;

 private:
  AccessOptions options_;
  core::Runtime runtime_{2};
  std::shared_ptr<AccessControl> access_;
};

// The owner's tokens the service accepted outlive a restart of the program
// while the service cannot answer: each up to its own expiry and at most a
// day after its last acceptance, however often the program starts again.
// Nothing else passes: another account's token, a token the service never
// accepted, one that carries a later expiry than the accepted one did. No
// file holds a token.
TEST(CloudAccess, TheOwnersTokensOutliveARestartWhileTheSignInServiceCannotAnswer) {
  OwnersProgram program;
  const auto start = program.clock->utc_now();
  const std::string phone = jwt("user-owner", start + 2h);
  const std::string laptop = jwt("user-owner", start + 48h, "s2");
  const std::string visitor = jwt("user-other", start + 48h, "s3");
  const std::string forged = jwt("user-owner", start + 48h);  // the phone's, with a later expiry
  const std::string never = jwt("user-owner", start + 48h, "s4");
  program.start({{phone, TokenVerdict::accept("user-owner")},
                 {laptop, TokenVerdict::accept("user-owner")},
                 {visitor, TokenVerdict::accept("user-other")}});
  EXPECT_TRUE(program.admitted(phone));
  EXPECT_TRUE(program.admitted(laptop));
  EXPECT_FALSE(program.admitted(visitor));  // accepted, but not the owner's
  const auto kept = program.kept(2);
  ASSERT_EQ(kept.size(), 2U) << program.file_text();
  for (const auto& entry : kept) EXPECT_EQ(entry.at("user_id").as_string(), "user-owner");

  program.clock->advance(10min);
  program.start();  // the service gives no answer from now on
  struct Check {
    const std::string* token;
    bool passes;
  };
  const auto expect = [&](std::initializer_list<Check> checks) {
    for (const auto& check : checks) EXPECT_EQ(program.admitted(*check.token), check.passes) << *check.token;
  };
  expect({{&phone, true}, {&laptop, true}, {&visitor, false}, {&forged, false}, {&never, false}});
  program.clock->advance(2h);  // the phone's token has expired
  expect({{&phone, false}, {&laptop, true}, {&forged, false}});
  program.clock->advance(10h);
  program.start();  // started again: the day still counts from the last acceptance
  expect({{&laptop, true}, {&phone, false}});
  program.clock->advance(24h - 10min - 2h - 10h - 1min);
  expect({{&laptop, true}});
  program.clock->advance(1min);
  expect({{&laptop, false}});
  program.start();
  expect({{&laptop, false}});

  // Only the folder's own files, and no token in any of them.
  for (const auto& entry : std::filesystem::directory_iterator(program.data.path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "cloud-owner" || name == "cloud-owner-tokens") << name;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto* token : {&phone, &laptop, &visitor}) {
      for (const auto& part : {token->substr(0, token->find('.')), token->substr(token->find('.') + 1)}) {
        EXPECT_EQ(text.find(part.substr(0, part.find('.'))), std::string::npos) << name;
      }
    }
  }
}

// The token that registered the host, accepted before there was an owner, is
// the owner's as every later one is: it outlives a restart while the service
// cannot answer.
TEST(CloudAccess, TheTokenThatRegisteredTheHostOutlivesARestart) {
  OwnersProgram program;
  const std::string phone = jwt("user-owner", program.clock->utc_now() + 2h);
  program.start({{phone, TokenVerdict::accept("user-owner")}}, false);
  program.register_with(phone);
  EXPECT_EQ(program.kept(1).size(), 1U) << program.file_text();
  program.start();  // the service gives no answer from now on
  EXPECT_TRUE(program.admitted(phone));
}

// A refusal of the service drops a kept token from the file at once; a
// restored token the service accepts again is believed from that acceptance.
TEST(CloudAccess, TheServicesRefusalDropsAKeptTokenFromTheFile) {
  OwnersProgram program;
  const auto start = program.clock->utc_now();
  const std::string phone = jwt("user-owner", start + 48h);
  const std::string laptop = jwt("user-owner", start + 48h, "s2");
  program.start({{phone, TokenVerdict::accept("user-owner")}, {laptop, TokenVerdict::accept("user-owner")}});
  EXPECT_TRUE(program.admitted(phone));
  EXPECT_TRUE(program.admitted(laptop));
  ASSERT_EQ(program.kept(2).size(), 2U);
  const auto accepted_at = program.kept(2)[0].at("accepted").as_int64();

  program.clock->advance(20h);
  program.start({{laptop, TokenVerdict::refuse("invalid JWT")}, {phone, TokenVerdict::accept("user-owner")}});
  EXPECT_FALSE(program.admitted(laptop));
  EXPECT_TRUE(program.admitted(phone));
  const auto kept = program.kept_when([&](const boost::json::array& tokens) {
    return tokens.size() == 1 && tokens[0].at("accepted").as_int64() == accepted_at + 20 * 3600;
  });
  EXPECT_EQ(kept.size(), 1U) << program.file_text();
  EXPECT_EQ(kept[0].at("accepted").as_int64(), accepted_at + 20 * 3600) << program.file_text();

  program.clock->advance(10h);  // a day after the first acceptance, 10 h after the last
  program.start();
  EXPECT_FALSE(program.admitted(laptop));
  EXPECT_TRUE(program.admitted(phone));
}

// A kept file that the program did not write as it stands is believed no
// further than its token and the rules allow; one it cannot read counts as
// empty, and one it cannot write leaves access as it is.
TEST(CloudAccess, AKeptTokensFileIsBelievedNoFurtherThanItsTokenAndTheRules) {
  // Changes the one entry the file keeps (or the file itself).
  using Edit = std::function<void(OwnersProgram&, boost::json::object&)>;
  const auto with = [](const char* key, boost::json::value value) -> Edit {
    return [key, value](OwnersProgram& program, boost::json::object& entry) {
      entry[key] = value;
      program.rewrite(boost::json::array{entry});
    };
  };
  const auto file_holds = [](std::string text) -> Edit {
    return [text](OwnersProgram& program, boost::json::object&) {
      std::filesystem::remove(program.file());
      std::ofstream(program.file()) << text;
    };
  };
  const std::int64_t ten_days_on =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      10 * 86400;
  struct Case {
    const char* name;
    std::chrono::seconds token_life;
    Edit edit;
    std::vector<std::pair<std::chrono::seconds, bool>> checks;  // time passed since the last check, and the answer
  };
  const std::vector<Case> cases{
      {"as written", 48h, nullptr, {{0min, true}, {23h + 59min, true}, {1min, false}}},
      {"a token that expires within a lifetime of its acceptance", 30s, nullptr, {{0s, true}, {29s, true}, {1s, false}}},
      {"an acceptance in the future counts as now", 48h, with("accepted", ten_days_on),
       {{0min, true}, {23h + 59min, true}, {1min, false}}},
      {"a later expiry than the token's own", 3h, with("exp", ten_days_on), {{2h + 59min, true}, {1min, false}}},
      {"another account's", 48h, with("user_id", "user-other"), {{0min, false}}},
      {"an entry without its account", 48h,
       [](OwnersProgram& program, boost::json::object& entry) {
         entry.erase("user_id");
         program.rewrite(boost::json::array{entry});
       },
       {{0min, false}}},
      {"no JSON", 48h, file_holds("{\"tokens\":["), {{0min, false}}},
      {"writable by others", 48h,
       [](OwnersProgram& program, boost::json::object& entry) {
         program.rewrite(boost::json::array{entry});
         std::filesystem::permissions(program.file(), std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       },
       {{0min, false}}},
      {"a folder, which no write replaces", 48h,
       [](OwnersProgram& program, boost::json::object&) {
         std::filesystem::remove(program.file());
         std::filesystem::create_directory(program.file());
       },
       {{0min, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnersProgram program;
    const std::string token = jwt("user-owner", program.clock->utc_now() + c.token_life);
    program.start({{token, TokenVerdict::accept("user-owner")}});
    ASSERT_TRUE(program.admitted(token));
    auto kept = program.kept(1);
    ASSERT_EQ(kept.size(), 1U);
    program.stop();
    if (c.edit) c.edit(program, kept[0].as_object());
    program.start();  // the service gives no answer
    for (const auto& [after, passes] : c.checks) {
      program.clock->advance(after);
      EXPECT_EQ(program.admitted(token), passes) << after.count() << " s on";
    }
    // The service answers again: its acceptance is believed as ever.
    program.start({{token, TokenVerdict::accept("user-owner")}});
    EXPECT_TRUE(program.admitted(token));
  }
}

// What a write of an access file left when the program was cut off is removed
// at the next start; every other file of the folder stays, whatever its name.
TEST(CloudAccess, WritesCutShortAreRemovedAtStartAndNothingElse) {
  OwnersProgram program;
  const std::vector<std::string> cut{"access-key.tmp-a1B2c3", "cloud-owner.tmp-Zz9y8X", "cloud-owner-tokens.tmp-000aaa",
                                     "access-key.tmp", "cloud-owner.tmp"};
  const std::vector<std::string> others{"cloud-owner-tokens.tmp", "cloud-owner.tmp-toolong", "cloud-owner.tmp-ab.de",
                                        "access-key.tmp-", "notes.tmp-a1B2c3", "world.tmp"};
  for (const auto& name : cut) std::ofstream(program.data.path() / name) << "cut";
  for (const auto& name : others) std::ofstream(program.data.path() / name) << "kept";
  program.start();
  for (const auto& name : cut) EXPECT_FALSE(std::filesystem::exists(program.data.path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(program.data.path() / name)) << name;
}

}  // namespace
}  // namespace hq::web
