// The dashboard stays its owner's while other addresses do their worst, in a
// network namespace of this test's own, with 10.200.0.x on its loopback
// device (not a loopback address to the server):
// - 600 connections come from the LAN side, half idle and half pipelining
//   requests for a dashboard file that they never read. The owner's new
//   connections from 127.0.0.1 are answered throughout, none waiting for the
//   write limit, and the connections that never read are closed once it
//   passes.
// - With the cloud account set up, 320 connections from 8 addresses send
//   request after request, each with a new made-up token, to a sign-in
//   service that takes 0.3 s an answer. While the service holds every check
//   of a made-up token the untrusted lane lets through, the owner signs in on
//   this machine and is answered: no owner check waits for a made-up one. The
//   owner on this machine and the owner's phone on the LAN are answered
//   throughout, and the service is asked no more than the bounds of untrusted
//   checks allow.
// (How long the owner waits beside the made-up tokens is measured by
// bench/web/made_up_tokens_bench.)

#include "lan_namespace.hpp"
#include "support/fake_http_server.hpp"
#include "web/token_verifier_http.hpp"
#include "web_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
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

// `request` (asking to close) on a new connection from `from` to the server
// at the same address: how long the whole answer took, or nothing when it
// was not a 200 whose body ends with `ending` within `limit`.
std::optional<Clock::duration> timed_request(const std::string& from, std::uint16_t port, const std::string& request,
                                             std::string_view ending, Clock::duration limit = 10s) {
  const auto started = Clock::now();
  const int fd = connect_from(from, from, port);
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      const auto left = limit - (Clock::now() - started);
      if (left <= 0s || ::poll(&wait, 1, static_cast<int>(left / 1ms)) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with(ending)) return std::nullopt;
  return Clock::now() - started;
}

// One request of the owner from 127.0.0.1 for the dashboard's page.
std::optional<Clock::duration> owner_request(std::uint16_t port) {
  return timed_request("127.0.0.1", port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       "<html>owner</html>");
}

TEST(HostilePeers, TheOwnerIsServedAndClientsThatNeverReadAreClosed) {
  // Longer than any answer to the owner takes on a busy machine.
  constexpr auto kWriteLimit = 8s;
  struct Case {
    const char* what;
    int addresses;            // the 600 connections are spread over these
    std::size_t open_idle;    // idle connections the server keeps
  };
  const std::vector<Case> cases = {
      {"one address (its own limit of 64)", 1, 32},
      {"ten addresses (the 224 places of keyless connections, idle ones closed for newer ones)", 10, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EnteredNamespace space("hqwebpeers", test.addresses);
    if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
    testing::TempDir dashboard;
    dashboard.write("index.html", "<html>owner</html>");
    dashboard.write("big.js", std::string(1 << 20, 'j'));
    ServerOptions options;
    options.address = "0.0.0.0";  // inside the namespace only
    options.port = 0;
    options.frontend_dir = dashboard.path();
    options.keyless_header_timeout = 10min;  // idle connections stay unless closed for newer ones
    options.write_timeout = kWriteLimit;
    core::Runtime runtime(2);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), dashboard.path(), nullptr);
    WebServer server(runtime.executor(), Router{}, access, options);
    const auto port = server.bind();
    ASSERT_TRUE(port.ok()) << port.error().message;
    boost::asio::co_spawn(runtime.executor(), server.serve(), boost::asio::detached);

    std::string pipelined;
    for (int i = 0; i < 16; ++i) pipelined += "GET /big.js HTTP/1.1\r\nHost: 10.200.0.2\r\n\r\n";
    std::vector<int> idle;
    std::vector<int> never_reading;
    for (int i = 0; i < 600; ++i) {
      const std::string from = EnteredNamespace::lan_address(i % test.addresses);
      const int fd = connect_from(from, from, *port);
      ASSERT_GE(fd, 0) << "connection " << i;
      if (i % 2 == 0) {
        idle.push_back(fd);
      } else {
        ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        never_reading.push_back(fd);
      }
    }

    // The owner asks again and again until every connection that never
    // reads has been closed (or long after the limit).
    const auto started = Clock::now();
    Clock::duration slowest{};
    Clock::duration slowest_at{};
    int answered = 0;
    int failed = 0;
    std::size_t still_open = never_reading.size();
    while (Clock::now() - started < kWriteLimit + 30s) {
      if (const auto took = owner_request(*port)) {
        ++answered;
        if (*took > slowest) {
          slowest = *took;
          slowest_at = Clock::now() - started;
        }
      } else {
        ++failed;
      }
      still_open = 0;
      for (const int fd : never_reading) still_open += established(fd) ? 1u : 0u;
      if (still_open == 0 && Clock::now() - started > kWriteLimit + 3s) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(failed, 0) << "of " << answered + failed << " requests of the owner";
    // An answer that waited for the connections that never read to be closed.
    EXPECT_LT(slowest, kWriteLimit / 2) << "the owner's slowest answer took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms, "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_at).count()
                           << " ms after the others had connected";
    EXPECT_EQ(still_open, 0u) << "connections that never read are still open";
    std::size_t idle_open = 0;
    for (const int fd : idle) idle_open += established(fd) ? 1u : 0u;
    EXPECT_EQ(idle_open, test.open_idle) << "idle connections the server kept";

    for (const int fd : idle) ::close(fd);
    for (const int fd : never_reading) ::close(fd);
    server.stop();
    EXPECT_TRUE(server.wait_closed(10s));
    runtime.shutdown();
  }
}

// Keeps `connections` connections from `from` busy until `stop`: each sends
// a request with a new made-up token, reads its answer, pauses, and sends the
// next. Counts the answers, and those that were not a 401.
void send_made_up_tokens(const std::string& from, std::uint16_t port, int connections, const std::atomic<bool>& stop,
                         std::atomic<int>& answers, std::atomic<int>& not_refused) {
  struct Connection {
    int fd = -1;
    bool waiting = false;
    std::string received;
    Clock::time_point next{};
  };
  std::vector<Connection> open(static_cast<std::size_t>(connections));
  std::mt19937_64 random(std::random_device{}());
  const auto hang_up = [](Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
    connection.waiting = false;
    connection.next = Clock::now() + 250ms;
  };
  while (!stop.load()) {
    std::vector<pollfd> waits;
    std::vector<Connection*> waiting;
    for (auto& connection : open) {
      if (!connection.waiting && Clock::now() >= connection.next) {
        if (connection.fd < 0) connection.fd = connect_from(from, from, port);
        if (connection.fd < 0) {
          connection.next = Clock::now() + 250ms;
          continue;
        }
        const std::string request = "GET /api/servers HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer made-up-" + std::to_string(random()) + "\r\n\r\n";
        if (::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          hang_up(connection);
          continue;
        }
        connection.waiting = true;
        connection.received.clear();
      }
      if (connection.waiting) {
        waits.push_back({connection.fd, POLLIN, 0});
        waiting.push_back(&connection);
      }
    }
    if (waits.empty()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Connection& connection = *waiting[i];
      char chunk[4096];
      const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        hang_up(connection);
        continue;
      }
      connection.received.append(chunk, static_cast<std::size_t>(n));
      const auto head_end = connection.received.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = connection.received.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t length = 0;
      if (const auto field = head.find("\r\ncontent-length: "); field != std::string::npos) {
        length = std::stoul(head.substr(field + 18));
      }
      if (connection.received.size() < head_end + 4 + length) continue;
      ++answers;
      if (!connection.received.starts_with("HTTP/1.1 401")) ++not_refused;
      connection.waiting = false;
      connection.next = Clock::now() + 250ms;
    }
  }
  for (auto& connection : open) hang_up(connection);
}

// One request with the owner's token from `from`, which names `from` as its
// Host.
std::optional<Clock::duration> signed_in_request(const std::string& from, std::uint16_t port, const std::string& token) {
  return timed_request(from, port,
                       "GET /api/servers HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                           "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n",
                       "the owner's servers");
}

TEST(HostilePeers, MadeUpTokensNeverDelayTheOwner) {
  constexpr int kAttackers = 8;
  constexpr int kConnectionsEach = 40;
  constexpr auto kLifetime = 4s;
  constexpr auto kAttack = 10s;  // two and a half lifetimes
  EnteredNamespace space("hqwebpeers", kAttackers + 1);
  if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
  const std::string phone = EnteredNamespace::lan_address(kAttackers);

  // The sign-in service, counting what it is asked and how much at once. While
  // `holding`, it answers no made-up token.
  std::atomic<int> made_up{0};
  std::atomic<int> owners{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::mutex hold_mutex;
  std::condition_variable held_changed;
  bool holding = true;
  test::FakeHttpServer auth;
  auth.route("GET", "/auth/v1/user", [&](const test::RecordedRequest& request) {
    const std::string authorization = request.header("authorization").value_or("");
    const bool owner = authorization == "Bearer desk-token" || authorization == "Bearer phone-token";
    ++(owner ? owners : made_up);
    const int now = owner ? 0 : ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (!owner) {
      std::unique_lock lock(hold_mutex);
      held_changed.wait_for(lock, 40s, [&] { return !holding; });
    }
    std::this_thread::sleep_for(300ms);
    if (owner) return test::Reply::json(R"({"id":"user-owner","aud":"authenticated"})");
    --inside;
    return test::Reply::json(R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT"})", 403);
  });

  testing::TempDir data;
  AccessOptions limits;
  limits.token_lifetime = kLifetime;
  limits.recheck_before_end = 2s;
  limits.verify_timeout = 60s;  // longer than the service holds the made-up tokens
  auto verifier = std::make_shared<HttpTokenVerifier>(server::SupabaseSettings{auth.base_url(), "anon-key"});
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), data.path(), verifier, limits);
  ASSERT_TRUE(access->register_owner("user-owner").ok());
  Router api;
  api.get("/servers", [](Request&) -> core::Task<Response> { co_return Response::text(200, "the owner's servers"); });
  Router root;
  root.nest("/api", api);
  ServerOptions options;
  options.address = "0.0.0.0";  // inside the namespace only
  options.port = 0;
  core::Runtime runtime(2);
  WebServer server(runtime.executor(), std::move(root), access, options);
  const auto port = server.bind();
  ASSERT_TRUE(port.ok()) << port.error().message;
  boost::asio::co_spawn(runtime.executor(), server.serve(), boost::asio::detached);

  // The phone signed in before the others came.
  ASSERT_TRUE(signed_in_request(phone, *port, "phone-token"));

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<int> not_refused{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back(send_made_up_tokens, EnteredNamespace::lan_address(i), *port, kConnectionsEach,
                           std::cref(stop), std::ref(answers), std::ref(not_refused));
  }
  const auto release = [&] {
    {
      const std::lock_guard lock(hold_mutex);
      holding = false;
    }
    held_changed.notify_all();
  };

  // Every place of the untrusted lane is taken by a check the service holds;
  // this machine signs in with a token not seen before meanwhile, and the
  // phone asks: both are answered before any made-up check ends.
  const auto filled_by = Clock::now() + 20s;
  while (inside.load() < 8 && Clock::now() < filled_by) std::this_thread::sleep_for(20ms);
  const int held_before = inside.load();
  const bool desk_signed_in = signed_in_request("127.0.0.1", *port, "desk-token").has_value();
  const bool phone_answered = signed_in_request(phone, *port, "phone-token").has_value();
  const int held_after = inside.load();
  release();
  EXPECT_EQ(held_before, 8) << "the made-up tokens never took every place of the untrusted lane";
  EXPECT_EQ(held_after, 8) << "a made-up check ended while the owner asked";
  EXPECT_TRUE(desk_signed_in) << "the owner's first check waited for a made-up one";
  EXPECT_TRUE(phone_answered) << "the phone waited for a made-up check";

  // Then both ask every second.
  const auto started = Clock::now();
  Clock::duration slowest{};
  int answered = 0;
  int failed = 0;
  while (Clock::now() - started < kAttack) {
    const auto round = Clock::now();
    for (const auto& [from, token] : {std::pair<std::string, std::string>{"127.0.0.1", "desk-token"}, {phone, "phone-token"}}) {
      if (const auto took = signed_in_request(from, *port, token)) {
        ++answered;
        slowest = std::max(slowest, *took);
      } else {
        ++failed;
      }
    }
    std::this_thread::sleep_until(round + 1s);
  }
  stop = true;
  for (auto& attacker : attackers) attacker.join();

  EXPECT_EQ(failed, 0) << "of " << answered + failed << " requests of the owner";
  std::cout << "the owner's slowest answer took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms beside "
            << answers.load() << " answers to made-up tokens\n";
  EXPECT_GE(answers.load(), kAttackers * kConnectionsEach) << "the made-up tokens did not press hard";
  EXPECT_EQ(not_refused.load(), 0);
  // Within the minute: at most 30 checks per address, 2 per address and 8 in
  // all at once.
  EXPECT_LE(made_up.load(), kAttackers * 30);
  EXPECT_LE(most.load(), 8);
  // The owner's two tokens: the first checks and the background re-checks,
  // about one a token per lifetime less its last 2 s.
  EXPECT_GE(owners.load(), 4);
  EXPECT_LE(owners.load(), 2 * (2 + 12 / 2));

  server.stop();
  EXPECT_TRUE(server.wait_closed(10s));
  runtime.shutdown();
}

}  // namespace
}  // namespace hq::web
