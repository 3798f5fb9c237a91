// The server tells a running handler when its client has gone, and keeps what
// a client sends meanwhile for the next request.

#include "web_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

namespace hq::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits on a timer bound to the running coroutine's executor, so the wait suspends the handler
// instead of blocking a server thread.
core::Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when the stop came within the limit.
core::Task<bool> wait_for_stop(std::stop_token token, std::chrono::milliseconds limit) {
  // Polls every 5 ms instead of waiting on a callback; with a 5 s limit, a client that never goes
  // yields false after about 5 s.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!token.stop_requested()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// What the handlers saw, handed to the test thread.
struct Observed {
  // A promise can be set only once and its future taken once, so each case needs a fresh Observed.
  std::promise<void> started;
  std::promise<bool> saw_disconnect;
};

class DisconnectTest : public ::testing::Test {
 protected:
  DisconnectTest() {
    Router api;
    // Waits for its client to go.
    api.get("/wait", [this](Request& request) -> core::Task<Response> {
      observed_.started.set_value();
      // Set before the handler returns, so the test learns the outcome even though the closed
      // client never reads the 204.
      observed_.saw_disconnect.set_value(co_await wait_for_stop(request.disconnected, 5s));
      co_return Response::empty(204);
    });
    api.post("/wait", [this](Request& request) -> core::Task<Response> {
      const auto body = co_await request.read_body();
      observed_.started.set_value();
      // The short-circuit means a wrong body reports false at once, without watching for the
      // disconnect at all.
      observed_.saw_disconnect.set_value(body.body == "hello" && co_await wait_for_stop(request.disconnected, 5s));
      co_return Response::empty(204);
    });
    // Takes a while and tells whether its client went meanwhile.
    api.get("/slow", [this](Request& request) -> core::Task<Response> {
      observed_.started.set_value();
      // 300 ms leaves the test time to write the pipelined request while this handler is still
      // running.
      co_await sleep_for(300ms);
      // "here" shows that the pipelined bytes read meanwhile were not taken for a disconnect.
      co_return Response::text(200, request.disconnected.stop_requested() ? "gone" : "here");
    });
    api.get("/fast", [](Request&) -> core::Task<Response> { co_return Response::text(200, "fast"); });
    Router root;
    root.nest("/api", api);
    server_ = std::make_unique<testing::TestServer>(
        root, std::make_shared<AccessControl>(AccessKey::generate(), data_.path(), nullptr), std::nullopt);
  }

  // `extra` must be whole header lines, each ending in CRLF (e.g. "Content-Length: 5\r\n"); the
  // trailing CRLF ends the head.
  std::string head(const std::string& method, const std::string& target, const std::string& extra = {}) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" +
           extra + "\r\n";
  }

  void connect() { socket_.connect({asio::ip::make_address("127.0.0.1"), server_->port()}); }
  void write(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  // Takes the future, which works once per Observed; a second call on the same one throws.
  bool handler_started() { return observed_.started.get_future().wait_for(5s) == std::future_status::ready; }

  testing::TempDir data_;
  std::unique_ptr<testing::TestServer> server_;
  Observed observed_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

TEST_F(DisconnectTest, AHandlerLearnsThatItsClientHasGone) {
  struct Case {
    const char* name;
    std::string method;
    std::string extra;
    std::string body;
  };
  // With a body, the watch begins only once the handler has read it.
  const Case cases[] = {
      {"no body", "GET", "", ""},
      {"after reading the body", "POST", "Content-Length: 5\r\n", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh promises per case, since the round before set both and took their futures.
    observed_ = Observed{};
    // Replaces the socket the previous case closed, on the same io_context.
    socket_ = asio::ip::tcp::socket(io_);
    connect();
    write(head(c.method, "/api/wait", c.extra) + c.body);
    ASSERT_TRUE(handler_started());
    // Closing only after the handler has started makes this the disconnect it must notice within
    // its 5 s.
    socket_.close();
    auto saw = observed_.saw_disconnect.get_future();
    ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(saw.get());
  }
}

TEST_F(DisconnectTest, APipelinedRequestIsKeptForItsTurn) {
  connect();
  write(head("GET", "/api/slow"));
  ASSERT_TRUE(handler_started());
  // Arrives while the first handler runs, so the watch reads it.
  write(head("GET", "/api/fast", "Connection: close\r\n"));

  std::string answers;
  boost::system::error_code ec;
  // Reads until the server closes the connection, which Connection: close on the second request
  // asks for, so eof is the expected end.
  asio::read(socket_, asio::dynamic_buffer(answers), ec);
  EXPECT_EQ(ec, asio::error::eof);
  const auto first = answers.find("HTTP/1.1 200");
  // Searching from first + 1 finds a second status line, so both responses came over the one
  // connection.
  const auto second = answers.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_NE(answers.find("here"), std::string::npos) << answers;
  // The slow answer precedes the second status line, so responses keep the order of their
  // requests.
  EXPECT_LT(answers.find("here"), second);
  EXPECT_TRUE(answers.ends_with("fast")) << answers;
}

}  // namespace
}  // namespace hq::web
