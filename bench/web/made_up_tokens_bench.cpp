// How long the owner waits for the dashboard's API while strangers on the
// LAN press it with made-up sign-in tokens, against the same requests with
// no strangers, in the same run. In a network namespace of its own (root and
// ip), with a sign-in service on loopback that takes 0.3 s an answer:
//   alone:  the owner on this machine and the owner's phone on the LAN sign
//           in with new tokens, then ask every 250 ms;
//   beside: 8 addresses keep 40 connections each asking with a new made-up
//           token every time, while the owner does the same with new tokens.
// Prints the first sign-in's wait and the median and worst of the signed-in
// answers, and their ratios beside made-up tokens against alone.
// Usage: made_up_tokens_bench [rounds] (default 40).

#include "lan_namespace.hpp"
#include "support/fake_http_server.hpp"
#include "web/access.hpp"
#include "web/server.hpp"
#include "web/token_verifier_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hq::web::testing::connect_from;
using hq::web::testing::EnteredNamespace;

constexpr int kAttackers = 8;
constexpr int kConnectionsEach = 40;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One request with `token` from `from` on a new connection: how long the
// whole 200 answer took, or nothing.
std::optional<Clock::duration> owner_request(const std::string& from, std::uint16_t port, const std::string& token) {
  const std::string request = "GET /api/servers HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  const auto started = Clock::now();
  const int fd = connect_from(from, from, port);
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      const auto left = 30s - (Clock::now() - started);
      if (left <= 0s || ::poll(&wait, 1, static_cast<int>(left / 1ms)) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("the owner's servers")) return std::nullopt;
  return Clock::now() - started;
}

// Keeps `connections` connections from `from` asking with a new made-up
// token each time until `stop`; counts the answers.
void press(const std::string& from, std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& answers) {
  struct Connection {
    int fd = -1;
    bool waiting = false;
    std::string received;
  };
  std::vector<Connection> open(kConnectionsEach);
  std::mt19937_64 random(std::random_device{}());
  const auto hang_up = [](Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.waiting = false;
  };
  while (!stop.load()) {
    std::vector<pollfd> waits;
    std::vector<Connection*> waiting;
    for (auto& c : open) {
      if (!c.waiting) {
        if (c.fd < 0) c.fd = connect_from(from, from, port);
        if (c.fd < 0) continue;
        const std::string request = "GET /api/servers HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer made-up-" + std::to_string(random()) + "\r\n\r\n";
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          hang_up(c);
          continue;
        }
        c.waiting = true;
        c.received.clear();
      }
      waits.push_back({c.fd, POLLIN, 0});
      waiting.push_back(&c);
    }
    if (waits.empty()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Connection& c = *waiting[i];
      char chunk[4096];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        hang_up(c);
        continue;
      }
      c.received.append(chunk, static_cast<std::size_t>(n));
      const auto head_end = c.received.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = c.received.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::size_t length = 0;
      if (const auto field = head.find("\r\ncontent-length: "); field != std::string::npos) {
        length = std::stoul(head.substr(field + 18));
      }
      if (c.received.size() < head_end + 4 + length) continue;
      ++answers;
      c.waiting = false;
    }
  }
  for (auto& c : open) hang_up(c);
}

struct Waits {
  std::vector<double> first;   // this machine's sign-in with a new token
  std::vector<double> signed_in;
  int failed = 0;
};

// The phone's token named by `tag`, signed in before strangers come (from
// the LAN, a token not seen before is checked in the untrusted lane).
bool phone_signs_in(std::uint16_t port, const std::string& phone, const std::string& tag) {
  return owner_request(phone, port, "owner-phone-" + tag).has_value();
}

// The owner on this machine signs in with a new token named by `tag`, then
// it and the phone ask `rounds` times every 250 ms.
Waits owner_asks(std::uint16_t port, const std::string& phone, const std::string& tag, int rounds) {
  Waits waits;
  const std::pair<std::string, std::string> owners[] = {{"127.0.0.1", "owner-desk-" + tag}, {phone, "owner-phone-" + tag}};
  if (const auto took = owner_request(owners[0].first, port, owners[0].second)) waits.first.push_back(ms(*took));
  else ++waits.failed;
  for (int round = 0; round < rounds; ++round) {
    const auto began = Clock::now();
    for (const auto& [from, token] : owners) {
      if (const auto took = owner_request(from, port, token)) waits.signed_in.push_back(ms(*took));
      else ++waits.failed;
    }
    std::this_thread::sleep_until(began + 250ms);
  }
  return waits;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double worst(const std::vector<double>& values) { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  EnteredNamespace space("hqbenchtokens", kAttackers + 1);
  if (!space.entered()) {
    std::fprintf(stderr, "made_up_tokens_bench: needs root and ip netns\n");
    return 2;
  }
  const std::string phone = EnteredNamespace::lan_address(kAttackers);

  hq::test::FakeHttpServer auth;
  auth.route("GET", "/auth/v1/user", [](const hq::test::RecordedRequest& request) {
    const bool owner = request.header("authorization").value_or("").starts_with("Bearer owner-");
    std::this_thread::sleep_for(300ms);
    if (owner) return hq::test::Reply::json(R"({"id":"user-owner","aud":"authenticated"})");
    return hq::test::Reply::json(R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT"})", 403);
  });

  const auto data = std::filesystem::temp_directory_path() / ("hq-tokens-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  int status = 0;
  {
    auto verifier = std::make_shared<hq::web::HttpTokenVerifier>(hq::server::SupabaseSettings{auth.base_url(), "anon-key"});
    auto access = std::make_shared<hq::web::AccessControl>(hq::web::AccessKey::generate(), data, verifier);
    if (!access->register_owner("user-owner").ok()) return 1;
    hq::web::Router api;
    api.get("/servers", [](hq::web::Request&) -> hq::core::Task<hq::web::Response> {
      co_return hq::web::Response::text(200, "the owner's servers");
    });
    hq::web::Router root;
    root.nest("/api", api);
    hq::web::ServerOptions options;
    options.address = "0.0.0.0";  // inside the namespace only
    options.port = 0;
    hq::core::Runtime runtime(2);
    hq::web::WebServer server(runtime.executor(), std::move(root), access, options);
    const auto port = server.bind();
    if (!port.ok()) {
      std::fprintf(stderr, "made_up_tokens_bench: %s\n", port.error().message.c_str());
      return 1;
    }
    boost::asio::co_spawn(runtime.executor(), server.serve(), boost::asio::detached);

    if (!phone_signs_in(*port, phone, "alone") || !phone_signs_in(*port, phone, "beside")) {
      std::fprintf(stderr, "made_up_tokens_bench: the phone could not sign in\n");
      return 1;
    }
    const Waits alone = owner_asks(*port, phone, "alone", rounds);

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.emplace_back(press, EnteredNamespace::lan_address(i), *port, std::cref(stop), std::ref(answers));
    }
    std::this_thread::sleep_for(1s);
    const auto pressed = Clock::now();
    const long answers_before = answers.load();
    const Waits beside = owner_asks(*port, phone, "beside", rounds);
    const double seconds = std::chrono::duration<double>(Clock::now() - pressed).count();
    const long pressing = answers.load() - answers_before;
    stop = true;
    for (auto& attacker : attackers) attacker.join();

    std::printf("made-up tokens bench (sign-in service 300 ms an answer; %d rounds of the owner and the phone)\n", rounds);
    std::printf("  beside %d connections of made-up tokens: %.0f answers to them a second\n", kAttackers * kConnectionsEach,
                static_cast<double>(pressing) / seconds);
    const auto line = [](const char* what, double value, double reference) {
      std::printf("  %s: %.1f ms beside made-up tokens, %.1f ms alone: %.2fx\n", what, value, reference,
                  reference > 0 ? value / reference : 0.0);
    };
    line("this machine's sign-in with a new token", worst(beside.first), worst(alone.first));
    line("signed-in answer, median", median(beside.signed_in), median(alone.signed_in));
    line("signed-in answer, worst", worst(beside.signed_in), worst(alone.signed_in));
    if (alone.failed + beside.failed > 0) {
      std::printf("  %d requests of the owner were not answered (%d of them beside made-up tokens)\n",
                  alone.failed + beside.failed, beside.failed);
      status = 1;
    }
    server.stop();
    server.wait_closed(std::chrono::seconds(10));
    runtime.shutdown();
  }
  std::filesystem::remove_all(data);
  return status;
}
