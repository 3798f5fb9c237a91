// Connections from other addresses that have shown no key, in a network
// namespace of this test's own with 10.200.0.x on its loopback device (not
// loopback addresses to the server):
// - they must send each request head within the keyless limit, which a head
//   sent byte by byte, a wrong key or a key in a head never finished does not
//   lift; a request with the key (cookie, header or query) does, for good,
//   and this machine's connections keep the long limit; a refused request
//   ends its connection;
// - when they fill their places with answers they never read, or with what
//   they send after a refusal or a head that is not HTTP, the oldest of them
//   make room for the owner's phone, while its keyed connection and this
//   machine's stay open;
// - in cloud mode, so do connections whose requests wait for the check of a
//   token that another connection is having checked, while parallel
//   requests of the owner with a new token are all answered after one check;
// - and so do connections whose requests wait for the public-address
//   look-up during an internet outage, which goes on for everyone else.

#include "lan_namespace.hpp"
#include "server/network/public_ip.hpp"
#include "support/fake_http_server.hpp"
#include "web/routes_system.hpp"
#include "web/socket.hpp"
#include "web_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_from;
using testing::EnteredNamespace;
using testing::established;

const std::string kPage = "<html>owner</html>";

long long ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What arrives on `fd` until the server closes it, `within` passes or what
// arrived ends with `ending` (when given); `closed` tells whether the server
// closed it.
std::string read_for(int fd, Clock::duration within, bool* closed = nullptr, std::string_view ending = {}) {
  std::string received;
  const auto deadline = Clock::now() + within;
  char chunk[4096];
  if (closed != nullptr) *closed = false;
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const auto left = deadline - Clock::now();
    if (left <= 0s || ::poll(&wait, 1, static_cast<int>(ms(left)) + 1) <= 0) return received;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return received;
    }
    received.append(chunk, static_cast<std::size_t>(n));
    if (!ending.empty() && received.ends_with(ending)) return received;
  }
}

int count_of(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The server of these tests, inside the namespace: the page, a script, an
// API route and a socket.
class LanServer {
 public:
  // With a `verifier`, in cloud mode; `more_routes` adds to the API.
  explicit LanServer(ServerOptions options, std::shared_ptr<TokenVerifier> verifier = nullptr,
                     const std::function<void(Router&)>& more_routes = {}) {
    dashboard_.write("index.html", kPage);
    dashboard_.write("big.js", std::string(1 << 20, 'j'));
    access_ = std::make_shared<AccessControl>(AccessKey::generate(), dashboard_.path(), std::move(verifier));
    Router api;
    if (more_routes) more_routes(api);
    api.get("/servers", [](Request&) -> core::Task<Response> { co_return Response::json("[]"); });
    api.post("/servers", [](Request&) -> core::Task<Response> { co_return Response::json("[]"); });
    Router ws;
    ws.socket("/status", [](Request&) -> core::Task<Response> {
      co_return Response::websocket([](Socket& socket) -> core::Task<void> {
        while (co_await socket.receive()) {
        }
      });
    });
    Router root;
    root.nest("/api", api);
    root.nest("/ws", ws);
    options.address = "0.0.0.0";  // inside the namespace only
    options.port = 0;
    options.frontend_dir = dashboard_.path();
    server_ = std::make_unique<WebServer>(runtime_.executor(), std::move(root), access_, options);
    if (const auto bound = server_->bind()) port_ = *bound;
    boost::asio::co_spawn(runtime_.executor(), server_->serve(), boost::asio::detached);
  }
  ~LanServer() {
    server_->stop();
    server_->wait_closed(10s);
    runtime_.shutdown();
  }
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& key() const { return access_->key().value(); }
  AccessControl& access() { return *access_; }

 private:
  testing::TempDir dashboard_;
  core::Runtime runtime_{2};
  std::shared_ptr<AccessControl> access_;
  std::unique_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
};

TEST(KeylessPeers, TheShortHeadLimitHoldsUntilARequestShowsTheKey) {
  EnteredNamespace space("hqwebkeyless", 1);
  if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
  const std::string lan = EnteredNamespace::lan_address(0);
  ServerOptions options;
  options.keyless_header_timeout = 600ms;
  LanServer server(options);
  ASSERT_NE(server.port(), 0);
  const auto port = server.port();
  const std::string host = "Host: " + lan + ":" + std::to_string(port) + "\r\n";
  const std::string cookie = "Cookie: hollowquill_key=" + server.key() + "\r\n";
  const std::string page = "GET /index.html HTTP/1.1\r\n" + host;

  // Connections that must be closed at the keyless limit, and those that
  // must stay open past it.
  std::map<std::string, int> closing;
  std::map<std::string, int> staying;
  const auto open = [&](const std::string& from, const std::string& first) {
    const int fd = connect_from(from, from, port);
    EXPECT_GE(fd, 0);
    if (!first.empty()) send_text(fd, first);
    return fd;
  };
  closing["idle"] = open(lan, "");
  closing["a head sent byte by byte"] = open(lan, "G");
  closing["a wrong key"] = open(lan, page + "Cookie: hollowquill_key=" + std::string(43, 'x') + "\r\n\r\n");
  closing["the key in a head never finished"] = open(lan, page + cookie);
  staying["the key in a cookie"] = open(lan, page + cookie + "\r\n");
  staying["the key in a header"] =
      open(lan, "GET /api/servers HTTP/1.1\r\n" + host + "X-Hollowquill-Key: " + server.key() + "\r\n\r\n");
  staying["the key in the query"] = open(lan, "GET /api/servers?key=" + server.key() + " HTTP/1.1\r\n" + host + "\r\n");
  staying["this machine, idle"] = open("127.0.0.1", "");

  const std::string trickled =
      "ET /index.html HTTP/1.1\r\n" + host + "User-Agent: " + std::string(200, 'a') + "\r\n\r\n";
  const auto started = Clock::now();
  std::map<std::string, Clock::duration> closed_after;
  // Until every closing one is closed, and at least 2.5 s, four times the limit.
  for (std::size_t sent = 0; Clock::now() - started < 2500ms || (closed_after.size() < closing.size() && Clock::now() - started < 15s); ++sent) {
    if (sent < trickled.size()) send_text(closing["a head sent byte by byte"], trickled.substr(sent, 1));
    for (const auto& [what, fd] : closing) {
      if (!closed_after.contains(what) && !established(fd)) closed_after[what] = Clock::now() - started;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& [what, fd] : closing) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(closed_after.contains(what)) << "still open after 15 s";
    EXPECT_GE(closed_after[what], 500ms) << "closed before the limit";
    ::close(fd);
  }
  for (const auto& [what, fd] : staying) {
    EXPECT_TRUE(established(fd)) << what << ": closed within 2.5 s";
    const std::string answered = read_for(fd, 100ms);
    if (what != "this machine, idle") {
      EXPECT_TRUE(answered.starts_with("HTTP/1.1 ")) << what;
    }
    ::close(fd);
  }

  // A refused request, also after one with the key, ends its connection.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"an API request without the key", "GET /api/servers HTTP/1.1\r\n" + host + "\r\n"},
      {"a socket without the key",
       "GET /ws/status HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"a request without the key after one with it",
       "GET /api/servers HTTP/1.1\r\n" + host + cookie + "\r\nGET /api/servers HTTP/1.1\r\n" + host + "\r\n"},
      {"a refused body", "POST /api/servers HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n{\"a\":"},
  };
  for (const auto& [what, request] : refused) {
    SCOPED_TRACE(what);
    const int fd = open(lan, request);
    bool closed = false;
    const std::string answer = read_for(fd, 3s, &closed);
    EXPECT_TRUE(closed) << "still open after 3 s";
    EXPECT_EQ(count_of(answer, "HTTP/1.1 401"), 1) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    ::close(fd);
  }
}

TEST(KeylessPeers, ConnectionsThatHoldTheirAnswersMakeRoomForTheOwnersPhone) {
  constexpr int kAttackers = 5;
  constexpr int kEach = 60;  // 300 in all: more than the 224 places of keyless connections
  struct Case {
    const char* what;
    std::string request;  // sent on every connection, which then never reads
  };
  std::string pipelined;
  for (int i = 0; i < 16; ++i) pipelined += "GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"asking for a script they never read", pipelined},
      {"sending a large body after the refusal",
       "POST /api/servers HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(64 * 1024, 'b')},
      {"sending more after a head that is not HTTP", "NOT HTTP AT ALL\r\n\r\n" + std::string(64 * 1024, 'b')},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EnteredNamespace space("hqwebkeyless", kAttackers + 1);
    if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
    const std::string phone = EnteredNamespace::lan_address(kAttackers);
    LanServer server(ServerOptions{});
    ASSERT_NE(server.port(), 0);
    const auto port = server.port();
    const std::string visit =
        "GET /index.html HTTP/1.1\r\nHost: " + phone + "\r\nCookie: hollowquill_key=" + server.key() + "\r\n\r\n";

    // The phone's open connection, and one of this machine, before the others come.
    const int phone_open = connect_from(phone, phone, port);
    ASSERT_TRUE(send_text(phone_open, visit));
    ASSERT_TRUE(read_for(phone_open, 5s, nullptr, kPage).ends_with(kPage));
    const int owner_open = connect_from("127.0.0.1", "127.0.0.1", port);

    std::vector<int> attackers;
    for (int i = 0; i < kAttackers * kEach; ++i) {
      const std::string from = EnteredNamespace::lan_address(i % kAttackers);
      const int fd = connect_from(from, from, port);
      ASSERT_GE(fd, 0);
      ::send(fd, test.request.data(), test.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      attackers.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);

    for (int round = 0; round < 3; ++round) {
      const auto started = Clock::now();
      const int fd = connect_from(phone, phone, port);
      ASSERT_GE(fd, 0);
      send_text(fd, visit);
      // The keyless connections' own limit is 10 s: the answer waits for none of them.
      const std::string answer = read_for(fd, 5s, nullptr, kPage);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with(kPage))
          << "round " << round << ": " << answer.substr(0, answer.find('\r')) << " after " << ms(Clock::now() - started)
          << " ms";
      ::close(fd);
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(established(phone_open)) << "the phone's keyed connection was closed";
    EXPECT_TRUE(established(owner_open)) << "this machine's connection was closed";
    ::close(phone_open);
    ::close(owner_open);
    for (const int fd : attackers) ::close(fd);
  }
}

// A sign-in service that takes `delay` to answer: it accepts "owners-token"
// for the account "owner" and refuses every other token.
class SlowService final : public TokenVerifier {
 public:
  explicit SlowService(std::chrono::milliseconds delay) : delay_(delay) {}
  core::Task<TokenVerdict> verify(std::string token) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++asked;
    if (token == "owners-token") co_return TokenVerdict::accept("owner");
    co_return TokenVerdict::refuse("invalid JWT");
  }
  std::atomic<int> asked{0};

 private:
  std::chrono::milliseconds delay_;
};

// `each` connections from every one of `addresses` ask the API again and
// again, all with the same made-up token, a new one every `token_every`;
// each connection is opened again as soon as the server has closed it.
void ask_with_shared_tokens(const std::vector<std::string>& addresses, int each, std::uint16_t port,
                            Clock::duration token_every, const std::atomic<bool>& stop, std::atomic<long>& refused) {
  struct Slot {
    const std::string* from = nullptr;
    int fd = -1;
  };
  std::vector<Slot> slots;
  for (const auto& from : addresses) {
    for (int i = 0; i < each; ++i) slots.push_back(Slot{&from});
  }
  const auto started = Clock::now();
  std::vector<pollfd> waits;
  std::vector<Slot*> waiting;
  char sink[4096];
  while (!stop.load()) {
    const std::string token = "made-up-" + std::to_string((Clock::now() - started) / token_every);
    waits.clear();
    waiting.clear();
    for (auto& slot : slots) {
      if (slot.fd < 0) {
        slot.fd = connect_from(*slot.from, *slot.from, port);
        if (slot.fd < 0) continue;
        const std::string request = "GET /api/servers HTTP/1.1\r\nHost: " + *slot.from +
                                    "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        ::send(slot.fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
      waits.push_back({slot.fd, POLLIN, 0});
      waiting.push_back(&slot);
    }
    if (::poll(waits.data(), waits.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Slot& slot = *waiting[i];
      const ssize_t n = ::recv(slot.fd, sink, sizeof sink, 0);
      if (n > 0 && std::string_view(sink, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 401")) ++refused;
      if (n > 0) continue;
      ::close(slot.fd);
      slot.fd = -1;
    }
  }
  for (auto& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

// In cloud mode, 7 strangers fill every keyless place with requests that
// wait for the check of a token another of them is having checked, all with
// one made-up token that changes every 0.35 s; those waiting requests make
// room for the owner's phone, which has the key.
TEST(KeylessPeers, RequestsWaitingForAnotherConnectionsCheckMakeRoomForTheOwnersPhone) {
  constexpr int kAttackers = 7;
  constexpr int kEach = 64;
  EnteredNamespace space("hqwebkeyless", kAttackers + 2);
  if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
  const std::string phone = EnteredNamespace::lan_address(kAttackers);
  auto service = std::make_shared<SlowService>(300ms);
  LanServer server(ServerOptions{}, service);
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(server.access().register_owner("owner").ok());
  const auto port = server.port();

  // Before the strangers come, the owner's page signed in on another
  // device asks six things at once with a token not checked before: all are
  // answered, and the service is asked once.
  const std::string laptop = EnteredNamespace::lan_address(kAttackers + 1);
  std::vector<int> asking_at_once;
  for (int i = 0; i < 6; ++i) {
    const int fd = connect_from(laptop, laptop, port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /api/servers HTTP/1.1\r\nHost: " + laptop + "\r\nAuthorization: Bearer owners-token\r\n\r\n");
    asking_at_once.push_back(fd);
  }
  for (const int fd : asking_at_once) {
    EXPECT_TRUE(read_for(fd, 5s, nullptr, "[]").starts_with("HTTP/1.1 200"));
    ::close(fd);
  }
  EXPECT_EQ(service->asked.load(), 1);
  const std::string visit =
      "GET /index.html HTTP/1.1\r\nHost: " + phone + "\r\nCookie: hollowquill_key=" + server.key() + "\r\n\r\n";

  std::vector<std::string> attackers;
  for (int i = 0; i < kAttackers; ++i) attackers.push_back(EnteredNamespace::lan_address(i));
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  constexpr auto kTokenEvery = 350ms;
  const auto pressed = Clock::now();
  std::thread asking(ask_with_shared_tokens, std::cref(attackers), kEach, port, kTokenEvery, std::cref(stop),
                     std::ref(refused));
  std::this_thread::sleep_for(1s);

  std::vector<std::string> faults;
  constexpr int kVisits = 12;
  for (int round = 0; round < kVisits; ++round) {
    const auto started = Clock::now();
    const int fd = connect_from(phone, phone, port);
    if (fd < 0) {
      faults.push_back("round " + std::to_string(round) + ": could not connect");
      continue;
    }
    send_text(fd, visit);
    const std::string answer = read_for(fd, 5s, nullptr, kPage);
    if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with(kPage)) {
      faults.push_back("round " + std::to_string(round) + ": " + answer.substr(0, answer.find('\r')) + " after " +
                       std::to_string(ms(Clock::now() - started)) + " ms");
    }
    ::close(fd);
    std::this_thread::sleep_until(started + 250ms);
  }
  stop = true;
  asking.join();
  const auto tokens = (Clock::now() - pressed) / kTokenEvery + 1;
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << kVisits << " visits failed, first: " << faults.front();
  // Every one of the strangers' connections, more than the keyless places, was refused.
  EXPECT_GE(refused.load(), kAttackers * kEach) << "the strangers did not press hard";
  // One check for each token, whoever waited for it.
  EXPECT_LE(service->asked.load(), 1 + tokens);
}

// `each` connections from every one of `addresses` ask for the host's
// addresses again and again, each again as soon as its answer came; each
// connection is opened again as soon as the server has closed it.
void poll_network(const std::vector<std::string>& addresses, int each, std::uint16_t port,
                  const std::atomic<bool>& stop, std::atomic<long>& closed) {
  struct Slot {
    const std::string* from = nullptr;
    int fd = -1;
  };
  std::vector<Slot> slots;
  for (const auto& from : addresses) {
    for (int i = 0; i < each; ++i) slots.push_back(Slot{&from});
  }
  const auto ask = [port](const Slot& slot) {
    send_text(slot.fd, "GET /api/system/network HTTP/1.1\r\nHost: " + *slot.from + ":" + std::to_string(port) +
                           "\r\n\r\n");
  };
  std::vector<pollfd> waits;
  std::vector<Slot*> waiting;
  char sink[4096];
  while (!stop.load()) {
    waits.clear();
    waiting.clear();
    for (auto& slot : slots) {
      if (slot.fd < 0) {
        slot.fd = connect_from(*slot.from, *slot.from, port);
        if (slot.fd < 0) continue;
        ask(slot);
      }
      waits.push_back({slot.fd, POLLIN, 0});
      waiting.push_back(&slot);
    }
    if (::poll(waits.data(), waits.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Slot& slot = *waiting[i];
      const ssize_t n = ::recv(slot.fd, sink, sizeof sink, 0);
      if (n > 0) {
        ask(slot);  // the answer is small: it came whole
        continue;
      }
      ++closed;
      ::close(slot.fd);
      slot.fd = -1;
    }
  }
  for (auto& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

// The internet is down: the echo services of the public address take every
// request and never answer, so each look-up lasts its whole time (three
// services, 1 s each). Strangers on 4 addresses poll the network route on
// 64 connections each, more than the keyless places, all waiting for the
// look-up; their waiting requests make room for the owner's phone, while
// the look-up goes on and answers the owner, on this machine and on the
// phone, when it ends.
TEST(KeylessPeers, RequestsWaitingForThePublicAddressMakeRoomForTheOwnersPhone) {
  constexpr int kStrangers = 4;
  constexpr int kEach = 64;
  EnteredNamespace space("hqwebnetwork", kStrangers + 1);
  if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
  const std::string phone = EnteredNamespace::lan_address(kStrangers);
  std::vector<std::unique_ptr<test::FakeHttpServer>> silent;
  std::vector<std::string> services;
  for (const char* path : {"/", "/ip", "/"}) {
    auto service = std::make_unique<test::FakeHttpServer>();
    auto never = test::Reply::text(200, "203.0.113.7");
    never.delay_before_headers = 60s;
    service->route("GET", path, never);
    services.push_back(service->base_url());
    silent.push_back(std::move(service));
  }
  // When each look-up ended.
  struct LookUps {
    std::mutex mutex;
    std::vector<Clock::time_point> ended;
  };
  auto look_ups = std::make_shared<LookUps>();
  auto context = std::make_shared<routes::SystemContext>();
  context->local_ipv4 = [] { return std::optional<std::string>("10.200.0.1"); };
  context->public_ipv4 = [services, look_ups] {
    auto found = server::upnp::public_ipv4(services, 1s);
    const std::lock_guard lock(look_ups->mutex);
    look_ups->ended.push_back(Clock::now());
    return found;
  };
  context->public_ip_failure_lifetime = 100ms;
  LanServer server(ServerOptions{}, nullptr, [context](Router& api) { routes::add_system_routes(api, context); });
  ASSERT_NE(server.port(), 0);
  const auto port = server.port();

  std::vector<std::string> strangers;
  for (int i = 0; i < kStrangers; ++i) strangers.push_back(EnteredNamespace::lan_address(i));
  std::atomic<bool> stop{false};
  std::atomic<long> closed{0};
  std::thread polling(poll_network, std::cref(strangers), kEach, port, std::cref(stop), std::ref(closed));
  std::this_thread::sleep_for(1s);

  // The owner on this machine, and the owner's phone with the key, ask for
  // the addresses too, while the visits below go on: each answer comes when
  // the look-up under way ends, whoever started it.
  struct Asked {
    std::string answer;
    Clock::time_point asked{};
    Clock::time_point answered{};
  };
  const auto ask_network = [port](const std::string& from, const std::string& cookie) {
    return std::async(std::launch::async, [port, from, cookie] {
      const auto asked = Clock::now();
      const int fd = connect_from(from, from, port);
      if (fd < 0) return Asked{"could not connect", asked, asked};
      send_text(fd, "GET /api/system/network HTTP/1.1\r\nHost: " + from + "\r\n" + cookie + "\r\n");
      Asked done{read_for(fd, 20s, nullptr, "}"), asked, {}};
      done.answered = Clock::now();
      ::close(fd);
      return done;
    });
  };
  const std::string key_cookie = "Cookie: hollowquill_key=" + server.key() + "\r\n";
  auto owner_network = ask_network("127.0.0.1", "");
  auto phone_network = ask_network(phone, key_cookie);

  std::vector<std::string> faults;
  const std::string visit = "GET /api/servers HTTP/1.1\r\nHost: " + phone + "\r\n" + key_cookie + "\r\n";
  for (int round = 0; round < 10; ++round) {
    const auto started = Clock::now();
    const int fd = connect_from(phone, phone, port);
    if (fd < 0) {
      faults.push_back("round " + std::to_string(round) + ": could not connect");
      continue;
    }
    send_text(fd, visit);
    // Waiting for the look-up's end instead would take up to 3 s, and for a
    // place of its own up to the keyless connections' limit of 10 s.
    const std::string answer = read_for(fd, 5s, nullptr, "[]");
    if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("[]")) {
      faults.push_back("round " + std::to_string(round) + ": " + answer.substr(0, answer.find('\r')) + " after " +
                       std::to_string(ms(Clock::now() - started)) + " ms");
    }
    ::close(fd);
    std::this_thread::sleep_until(started + 300ms);
  }
  const int owner = connect_from("127.0.0.1", "127.0.0.1", port);
  ASSERT_GE(owner, 0);
  send_text(owner, "GET /api/servers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(read_for(owner, 5s, nullptr, "[]").starts_with("HTTP/1.1 200")) << "the owner was not answered";
  ::close(owner);

  const std::pair<const char*, Asked> networks[] = {{"the owner", owner_network.get()},
                                                    {"the phone", phone_network.get()}};
  stop = true;
  polling.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " of 10 visits failed, first: " << faults.front();
  for (const auto& [who, network] : networks) {
    EXPECT_TRUE(network.answer.starts_with("HTTP/1.1 200") && network.answer.ends_with(R"("public_ipv4":null})"))
        << who << ": " << network.answer;
    // The look-up under way answered: the answer came before a second
    // look-up that ended after the question.
    std::vector<Clock::time_point> ended;
    {
      const std::lock_guard lock(look_ups->mutex);
      ended = look_ups->ended;
    }
    const auto first_end = std::find_if(ended.begin(), ended.end(), [&](auto end) { return end >= network.asked; });
    ASSERT_NE(first_end, ended.end()) << who << ": no look-up ended after the question";
    if (std::next(first_end) != ended.end()) {
      EXPECT_LT(network.answered, *std::next(first_end))
          << who << " was answered " << ms(network.answered - *first_end)
          << " ms after the end of the look-up under way, after the next one had ended";
    }
  }
  EXPECT_GT(closed.load(), 100) << "the strangers did not press hard";
}

}  // namespace
}  // namespace hq::web
