// The owner's keyed devices get in while keyless connections crowd the
// dashboard, in a network namespace of this test's own with 10.200.0.x on
// its loopback device (not loopback addresses to the server). For 30 s,
// 7 addresses hold 64 idle connections each (the most one address may have
// open), and 40 more addresses open a connection again 50 ms after each
// close; none of them ever sends a request. Every second the owner's phone,
// with the access key, opens a new connection, loads the page and its script
// and asks the API on it, and opens the status socket on another: all of it
// is answered, and so is a request of the owner on this machine, each within
// a limit shorter than the keyless connections' own, so that none of it waits
// for a keyless connection to time out. (The crowd's connections are closed
// for newer ones long before that.)

#include "lan_namespace.hpp"
#include "platform/open_files.hpp"
#include "web/socket.hpp"
#include "web_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_from;
using testing::EnteredNamespace;

constexpr int kHolders = 7;
constexpr int kHeldEach = 64;
constexpr int kChurners = 40;
constexpr auto kReopenAfter = 50ms;
constexpr auto kCrowdFor = 30s;
constexpr auto kKeylessHeaderTimeout = 10s;
// How long the phone's visit and the owner's request may take.
constexpr auto kAnswerWithin = 5s;

const std::string kPage = "<html>the dashboard</html>";
const std::string kScript(64 * 1024, 's');

long long ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A connection from `from` to the server at the same address, connecting in
// the background; -1 when it could not even begin.
int begin_connect(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto local = testing::address_of(from, 0);
  const auto remote = testing::address_of(from, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `each` idle connections from every one of `addresses`, each opened again
// `reopen_after` once the server has closed it, until `stop`. Counts the
// connections made.
void crowd(const std::vector<std::string>& addresses, int each, std::uint16_t port, Clock::duration reopen_after,
           const std::atomic<bool>& stop, std::atomic<long>& made) {
  struct Slot {
    const std::string* from = nullptr;
    int fd = -1;
    bool connecting = false;
    Clock::time_point next{};
  };
  std::vector<Slot> slots;
  for (const auto& from : addresses) {
    for (int i = 0; i < each; ++i) slots.push_back(Slot{&from});
  }
  const auto closed = [&](Slot& slot) {
    ::close(slot.fd);
    slot.fd = -1;
    slot.connecting = false;
    slot.next = Clock::now() + reopen_after;
  };
  std::vector<pollfd> waits;
  std::vector<Slot*> waiting;
  while (!stop.load()) {
    const auto now = Clock::now();
    waits.clear();
    waiting.clear();
    for (auto& slot : slots) {
      if (slot.fd < 0 && now >= slot.next) {
        slot.fd = begin_connect(*slot.from, port);
        slot.connecting = slot.fd >= 0;
        if (slot.fd < 0) slot.next = now + reopen_after;
      }
      if (slot.fd < 0) continue;
      waits.push_back({slot.fd, static_cast<short>(slot.connecting ? POLLOUT : POLLIN), 0});
      waiting.push_back(&slot);
    }
    if (::poll(waits.data(), waits.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Slot& slot = *waiting[i];
      if (slot.connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          closed(slot);
          continue;
        }
        slot.connecting = false;
        ++made;
        continue;
      }
      char sink[512];
      const ssize_t n = ::recv(slot.fd, sink, sizeof sink, 0);
      if (n <= 0) closed(slot);
    }
  }
  for (auto& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

// Reads one answer (its head, and a body of the announced length) by
// `deadline`; nothing when the connection ended or the time passed first.
std::optional<std::string> read_answer(int fd, Clock::time_point deadline) {
  std::string received;
  char chunk[16 * 1024];
  for (;;) {
    if (const auto head_end = received.find("\r\n\r\n"); head_end != std::string::npos) {
      std::size_t length = 0;
      std::string head = received.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (const auto field = head.find("\r\ncontent-length: "); field != std::string::npos) {
        length = std::stoul(head.substr(field + 18));
      }
      if (received.size() >= head_end + 4 + length) return received;
    }
    const auto left = deadline - Clock::now();
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0s || ::poll(&wait, 1, static_cast<int>(ms(left)) + 1) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ask(int fd, const std::string& request, Clock::time_point deadline, const std::string& status,
         const std::string& body, std::string& fault) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    fault = "could not send: " + request.substr(0, request.find('\r'));
    return false;
  }
  const auto answer = read_answer(fd, deadline);
  if (!answer || !answer->starts_with("HTTP/1.1 " + status) || !answer->ends_with(body)) {
    fault = "no right answer to " + request.substr(0, request.find('\r')) + ": " +
            (answer ? answer->substr(0, answer->find('\r')) : "nothing");
    return false;
  }
  return true;
}

// The phone's visit: how long it took from its first connect, or why it
// failed.
struct Visit {
  std::optional<Clock::duration> took;
  std::string fault;
};

Visit phone_visit(const std::string& phone, std::uint16_t port, const std::string& key) {
  Visit visit;
  const auto started = Clock::now();
  const auto deadline = started + kAnswerWithin;
  const std::string host = "Host: " + phone + ":" + std::to_string(port) + "\r\n";
  const std::string cookie = "Cookie: hollowquill_key=" + key + "\r\n";
  const int page = connect_from(phone, phone, port);
  if (page < 0) {
    visit.fault = "could not connect";
    return visit;
  }
  const bool loaded =
      ask(page, "GET /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", deadline, "200", kPage, visit.fault) &&
      ask(page, "GET /app.js HTTP/1.1\r\n" + host + cookie + "\r\n", deadline, "200", kScript, visit.fault) &&
      ask(page, "GET /api/servers HTTP/1.1\r\n" + host + cookie + "\r\n", deadline, "200", "[]", visit.fault);
  ::close(page);
  if (!loaded) return visit;

  const int socket = connect_from(phone, phone, port);
  if (socket < 0) {
    visit.fault = "could not connect the socket";
    return visit;
  }
  const std::string upgrade = "GET /ws/status?key=" + key + " HTTP/1.1\r\n" + host +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The 101 answer, then the socket's first message: a text frame "status".
  const std::string first_message = std::string("\x81\x06", 2) + "status";
  std::string received;
  bool opened = ::send(socket, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(upgrade.size());
  while (opened) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos && received.size() >= head_end + 4 + first_message.size()) break;
    const auto left = deadline - Clock::now();
    pollfd wait{socket, POLLIN, 0};
    char chunk[4096];
    opened = left > 0s && ::poll(&wait, 1, static_cast<int>(ms(left)) + 1) > 0;
    const ssize_t n = opened ? ::recv(socket, chunk, sizeof chunk, 0) : 0;
    opened = n > 0;
    if (opened) received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(socket);
  if (!opened || !received.starts_with("HTTP/1.1 101") || !received.ends_with(first_message)) {
    visit.fault = "the status socket did not open: " + received.substr(0, received.find('\r'));
    return visit;
  }
  visit.took = Clock::now() - started;
  return visit;
}

// The owner's request from this machine, timed from its connect.
std::optional<Clock::duration> owner_request(std::uint16_t port) {
  const auto started = Clock::now();
  const int fd = connect_from("127.0.0.1", "127.0.0.1", port);
  if (fd < 0) return std::nullopt;
  std::string fault;
  const bool answered =
      ask(fd, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", started + kAnswerWithin, "200", kPage, fault);
  ::close(fd);
  if (!answered) return std::nullopt;
  return Clock::now() - started;
}

TEST(KeylessCrowd, KeyedDevicesAndTheOwnerGetIn) {
  EnteredNamespace space("hqwebcrowd", kHolders + kChurners + 1);
  if (!space.entered()) GTEST_SKIP() << "needs root and ip netns";
  // Each connection holds a descriptor here and one in the server.
  platform::raise_open_file_limit();
  std::vector<std::string> holders;
  std::vector<std::string> churners;
  for (int i = 0; i < kHolders; ++i) holders.push_back(EnteredNamespace::lan_address(i));
  for (int i = 0; i < kChurners; ++i) churners.push_back(EnteredNamespace::lan_address(kHolders + i));
  const std::string phone = EnteredNamespace::lan_address(kHolders + kChurners);

  testing::TempDir dashboard;
  dashboard.write("index.html", kPage);
  dashboard.write("app.js", kScript);
  Router api;
  api.get("/servers", [](Request&) -> core::Task<Response> { co_return Response::json("[]"); });
  Router ws;
  ws.socket("/status", [](Request&) -> core::Task<Response> {
    co_return Response::websocket([](Socket& socket) -> core::Task<void> {
      if (!co_await socket.send("status")) co_return;
      while (co_await socket.receive()) {
      }
    });
  });
  Router root;
  root.nest("/api", api);
  root.nest("/ws", ws);
  auto access = std::make_shared<AccessControl>(AccessKey::generate(), dashboard.path(), nullptr);
  ServerOptions options;
  options.address = "0.0.0.0";  // inside the namespace only
  options.port = 0;
  options.frontend_dir = dashboard.path();
  options.keyless_header_timeout = kKeylessHeaderTimeout;
  core::Runtime runtime(2);
  WebServer server(runtime.executor(), std::move(root), access, options);
  const auto port = server.bind();
  ASSERT_TRUE(port.ok()) << port.error().message;
  boost::asio::co_spawn(runtime.executor(), server.serve(), boost::asio::detached);

  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
  std::thread holding(crowd, std::cref(holders), kHeldEach, *port, kReopenAfter, std::cref(stop), std::ref(made));
  std::thread churning(crowd, std::cref(churners), 1, *port, kReopenAfter, std::cref(stop), std::ref(made));

  const auto started = Clock::now();
  std::this_thread::sleep_for(1s);
  Clock::duration slowest_visit{};
  Clock::duration slowest_owner{};
  int visits = 0;
  std::vector<std::string> faults;
  while (Clock::now() - started < kCrowdFor) {
    const auto round = Clock::now();
    ++visits;
    const auto visit = phone_visit(phone, *port, access->key().value());
    if (visit.took) {
      slowest_visit = std::max(slowest_visit, *visit.took);
    } else {
      faults.push_back("the phone at " + std::to_string(ms(round - started)) + " ms: " + visit.fault);
    }
    if (const auto took = owner_request(*port)) {
      slowest_owner = std::max(slowest_owner, *took);
    } else {
      faults.push_back("the owner at " + std::to_string(ms(round - started)) + " ms");
    }
    std::this_thread::sleep_until(round + 1s);
  }
  stop = true;
  holding.join();
  churning.join();

  std::cout << made.load() << " crowding connections made; of " << visits << " visits the slowest took "
            << ms(slowest_visit) << " ms; the owner's slowest request " << ms(slowest_owner) << " ms\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 2 * visits << " failed, first: " << faults.front();
  // Each crowding connection was closed and made again at least once.
  EXPECT_GE(made.load(), 2 * (kHolders * kHeldEach + kChurners)) << "the crowd did not press hard";

  server.stop();
  EXPECT_TRUE(server.wait_closed(10s));
  runtime.shutdown();
}

}  // namespace
}  // namespace hq::web
