// The socket plumbing through the real server: echo, close, time-outs, a burst
// longer than the queue, a slow browser closed without holding back its
// publisher, sockets ended by the server's stop or the browser's leaving, and
// the upgrade refusals.

#include "core/broadcast.hpp"
#include "web/socket.hpp"
#include "web_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <utility>
#include <vector>
#include <thread>

namespace hq::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::TempDir;
using testing::TestServer;

// Shared between the test thread and handler coroutines on the server's runtime threads, hence the
// atomics; done may be fulfilled only once, so each fixture connects at most one flood socket.
struct Publisher {
  std::atomic<int> queued{0};
  std::atomic<bool> refused{false};
  std::atomic<bool> socket_closed{false};
  // Longest single send seen, in microseconds, used to show that a send never waits for the
  // browser to read.
  std::atomic<long long> slowest_send_us{0};
  std::promise<void> done;
  // A channel nothing is sent on, and a value the handler waiting on it holds.
  core::BroadcastSender<std::string> silent = core::make_broadcast<std::string>(1);
  std::shared_ptr<int> held = std::make_shared<int>(0);
};

constexpr std::size_t kSlowQueue = 4;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
// One MiB holds 16 of the 64 KiB flood chunks.
constexpr std::size_t kByteLimit = 1024 * 1024;
// Three times the default queue limit of 1024.
constexpr int kBurst = 3000;
// Queued at once: within the byte limit, far past any message count.
constexpr int kLongBurst = 200'000;

Router socket_router(Publisher& publisher) {
  Router sockets;
  sockets.socket("/echo", [](Request&) -> core::Task<Response> {
    co_return Response::websocket([](Socket& socket) -> core::Task<void> {
      while (auto message = co_await socket.receive()) {
        // "bye" is answered and then closed from the server side, which the client sees as a close
        // frame.
        if (*message == "bye") {
          co_await socket.send("goodbye");
          socket.close();
          co_return;
        }
        co_await socket.send("echo: " + *message);
      }
    });
  });
  sockets.socket("/waiting", [](Request&) -> core::Task<Response> {
    co_return Response::websocket([](Socket& socket) -> core::Task<void> {
      // Named answers: g++ 12 mishandles class temporaries made by ?: inside co_await.
      const auto first = co_await socket.receive_for(std::chrono::milliseconds(100));
      // Nothing arrives within 100 ms, so the first answer is "timeout"; the client writes only
      // after reading it.
      std::string answer = first.outcome == Socket::Wait::timeout ? "timeout" : "unexpected";
      co_await socket.send(std::move(answer));
      const auto second = co_await socket.receive_for(std::chrono::seconds(5));
      answer = second.outcome == Socket::Wait::message ? "got " + second.text : "unexpected";
      co_await socket.send(std::move(answer));
    });
  });
  // Captures publisher by reference; the fixture declares publisher before server, so it outlives
  // every handler.
  const auto flood = [&publisher](QueueLimit limit) {
    return [&publisher, limit](Request&) -> core::Task<Response> {
    co_return Response::websocket(
        [&publisher](Socket& socket) -> core::Task<void> {
          const std::string chunk(64 * 1024, 'x');
          // 4000 chunks of 64 KiB come to about 250 MiB, more than a stalled connection can absorb
          // under either limit, so a refusal is expected first.
          for (int i = 0; i < 4000; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const bool queued = co_await socket.send(chunk);
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            if (took.count() > publisher.slowest_send_us) publisher.slowest_send_us = took.count();
            // A false send means the socket refused the message; the loop stops instead of
            // retrying.
            if (!queued) {
              publisher.refused = true;
              break;
            }
            ++publisher.queued;
          }
          // Both results are stored before done is set, so the test reads them only after the
          // future is ready.
          publisher.socket_closed = socket.closed();
          publisher.done.set_value();
        },
        limit);
    };
  };
  sockets.socket("/flood", flood(QueueLimit{.messages = kSlowQueue}));
  sockets.socket("/flood-bytes", flood(QueueLimit{.messages = kUnlimited, .bytes = kByteLimit}));
  sockets.socket("/burst", [](Request&) -> core::Task<Response> {
    co_return Response::websocket([](Socket& socket) -> core::Task<void> {
      for (int i = 0; i < kBurst; ++i) {
        // A refused send ends the handler early.
        if (!co_await socket.send("line " + std::to_string(i))) co_return;
      }
    });
  });
  sockets.socket("/burst-bytes", [](Request&) -> core::Task<Response> {
    co_return Response::websocket(
        [](Socket& socket) -> core::Task<void> {
          std::vector<std::string> burst;
          for (int i = 0; i < kLongBurst; ++i) burst.push_back("line " + std::to_string(i));
          (void)co_await socket.send_all(std::move(burst));
        },
        QueueLimit{.messages = kUnlimited});
  });
  sockets.socket("/silent", [&publisher](Request&) -> core::Task<Response> {
    co_return Response::websocket([&publisher](Socket&) -> core::Task<void> {
      // Subscribing raises receiver_count to 1, which the tests wait for before acting.
      auto receiver = publisher.silent.subscribe();
      // This copy keeps use_count at 2 for as long as the handler's frame exists.
      const auto held = publisher.held;
      (void)co_await receiver.recv();
    });
  });
  Router root;
  root.nest("/ws", sockets);
  return root;
}

class SocketTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so data and publisher exist before server uses
  // them, and they are destroyed after server stops.
  SocketTest()
      : server(socket_router(publisher), std::make_shared<AccessControl>(AccessKey::generate(), data.path(), nullptr),
               std::nullopt) {}

  // A synchronous Beast client on the fixture's io_context; the handshake sends the host with the
  // server's port.
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> connect(const std::string& path) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ws->handshake("127.0.0.1:" + std::to_string(server.port()), path);
    return ws;
  }

  // Reads exactly one whole message.
  static std::string read_text(websocket::stream<asio::ip::tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  TempDir data;
  Publisher publisher;
  TestServer server;
  asio::io_context io;
};

TEST_F(SocketTest, EchoesTextAndClosesWithAHandshake) {
  auto ws = connect("/ws/echo");
  ws->write(asio::buffer(std::string("hello")));
  EXPECT_EQ(read_text(*ws), "echo: hello");
  ws->ping({});  // answered by the socket layer, not seen by the handler
  ws->binary(true);
  // The binary message gets no answer: the next read expecting "echo: again" shows "skipped" was
  // never echoed.
  ws->write(asio::buffer(std::string("skipped")));
  ws->text(true);
  ws->write(asio::buffer(std::string("again")));
  EXPECT_EQ(read_text(*ws), "echo: again");
  ws->write(asio::buffer(std::string("bye")));
  EXPECT_EQ(read_text(*ws), "goodbye");
  beast::flat_buffer buffer;
  beast::error_code ec;
  // After "goodbye" the server's close frame makes this read fail with `closed`, carrying the
  // normal close code.
  ws->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
}

TEST_F(SocketTest, ReceiveCanGiveUpAfterATime) {
  auto ws = connect("/ws/waiting");
  EXPECT_EQ(read_text(*ws), "timeout");
  ws->write(asio::buffer(std::string("late")));
  EXPECT_EQ(read_text(*ws), "got late");
}

TEST_F(SocketTest, ASlowBrowserIsClosedWithoutHoldingBackThePublisher) {
  asio::ip::tcp::socket raw(io);
  raw.open(asio::ip::tcp::v4());
  // A small receive buffer makes the kernel buffers fill after little unread data, so the server's
  // writer stalls sooner.
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  websocket::stream<asio::ip::tcp::socket&> ws(raw);
  ws.handshake("127.0.0.1", "/ws/flood");
  // Never read: the server's writer stalls, its queue fills, the socket ends.
  ASSERT_EQ(publisher.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(publisher.refused.load());
  EXPECT_TRUE(publisher.socket_closed.load());
  // Fewer than 4000 queued proves the four-message limit ended the loop early.
  EXPECT_LT(publisher.queued.load(), 4000);
  EXPECT_LT(publisher.slowest_send_us.load(), 2'000'000);  // a send that waited for the browser
}

TEST_F(SocketTest, ABrowserThatKeepsUpGetsABurstLongerThanTheQueue) {
  // Each pass opens its own connection and reads until a read fails or a line arrives out of
  // order, so received counts the in-order lines.
  for (const auto& [path, lines] : {std::pair{"/ws/burst", kBurst}, std::pair{"/ws/burst-bytes", kLongBurst}}) {
    SCOPED_TRACE(path);
    auto ws = connect(path);
    int received = 0;
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
      buffer.clear();
      ws->read(buffer, ec);
      if (ec) break;
      if (beast::buffers_to_string(buffer.data()) != "line " + std::to_string(received)) break;
      ++received;
    }
    EXPECT_EQ(received, lines);
  }
}

TEST_F(SocketTest, ASocketLimitedByBytesClosesAStalledBrowserOnceThatMuchWaitsUnsent) {
  asio::ip::tcp::socket raw(io);
  raw.open(asio::ip::tcp::v4());
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  websocket::stream<asio::ip::tcp::socket&> ws(raw);
  ws.handshake("127.0.0.1", "/ws/flood-bytes");
  ASSERT_EQ(publisher.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(publisher.refused.load());
  EXPECT_TRUE(publisher.socket_closed.load());
  // 64 KiB each: the limit, plus what the connection's buffers took.
  EXPECT_GT(publisher.queued.load(), 8);
  EXPECT_LT(publisher.queued.load(), 160);
}

// Polls `done` for up to five seconds.
template <class Check>
bool within_five_seconds(Check done) {
  // Up to 500 checks, 10 ms apart; the call after the loop gives one last check.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(SocketTest, StoppingTheServerEndsASocketWhoseHandlerWaitsOnSomethingElse) {
  auto ws = connect("/ws/silent");
  // Waiting for the subscription ensures the handler is really suspended on the channel before
  // stop is called.
  ASSERT_TRUE(within_five_seconds([&] { return publisher.silent.receiver_count() == 1; }));
  // Every session, its handler included, is gone before the run time may stop.
  EXPECT_TRUE(server.stop());
  // Once stop returns, the handler's receiver and its copy of held are both released, so its frame
  // has been destroyed.
  EXPECT_EQ(publisher.silent.receiver_count(), 0U);
  EXPECT_EQ(publisher.held.use_count(), 1);
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  // The client's read fails once the server has stopped.
  EXPECT_TRUE(ec);
}

TEST_F(SocketTest, ABrowserThatLeavesEndsAHandlerThatWaitsOnSomethingElse) {
  auto ws = connect("/ws/silent");
  ASSERT_TRUE(within_five_seconds([&] { return publisher.silent.receiver_count() == 1; }));
  // Closes the TCP connection without a WebSocket close handshake.
  ws->next_layer().close();
  EXPECT_TRUE(within_five_seconds([&] { return publisher.held.use_count() == 1; }));
}

TEST_F(SocketTest, RefusesRequestsThatCannotBeUpgraded) {
  // A complete set of upgrade fields; each refusal case below removes one of them.
  const std::vector<std::pair<std::string, std::string>> complete{{"Connection", "Upgrade"},
                                                                  {"Upgrade", "websocket"},
                                                                  {"Sec-WebSocket-Version", "13"},
                                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto without = [&](const std::string& name) {
    auto headers = complete;
    std::erase_if(headers, [&](const auto& field) { return field.first == name; });
    return headers;
  };
  struct Refused {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The first case sends none of the upgrade fields; each body is the exact refusal text the
  // server returns.
  const std::vector<Refused> cases{
      {"GET", {}, 400, "Connection header did not include 'upgrade'"},
      {"GET", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", without("Sec-WebSocket-Version"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"POST", complete, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // send appends "Connection: close" after these fields, so a request with a complete set
    // carries two Connection fields.
    const auto reply = testing::send(server.port(), c.method, "/ws/echo", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // A 405 reply's Allow field lists the methods the socket route accepts.
  EXPECT_EQ(testing::send(server.port(), "POST", "/ws/echo", complete).header("allow"), "GET,HEAD");
}

}  // namespace
}  // namespace hq::web
