// The console socket through the real server, following a stand-in Java
// server that the server routes start and stop.

#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/access.hpp"
#include "web/live_channels.hpp"
#include "web/routes_servers.hpp"
#include "web/start.hpp"
#include "web_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using server::testing::run;

// A WebSocket client whose reads run on a thread of their own: every message
// the host sends is kept, in order, until the test takes it.
class SocketClient {
 public:
  SocketClient(std::uint16_t port, const std::string& path) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    read_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SocketClient() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    });
    thread_.join();
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // The next message within `limit`; none when the host closed or nothing came.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return taken_ < messages_.size() || closed_; })) return std::nullopt;
    if (taken_ == messages_.size()) return std::nullopt;
    return messages_[taken_++];
  }

  // Takes messages until one contains `text`; that message, or none.
  std::optional<std::string> next_containing(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto message = next(left);
      if (!message) return std::nullopt;
      if (message->find(text) != std::string::npos) return message;
    }
  }

  bool closed_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return closed_; });
  }

  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Sends one text message and waits until it is written.
  bool send(std::string text) {
    struct Write {
      std::string text;
      std::promise<bool> done;
    };
    auto write = std::make_shared<Write>(Write{std::move(text), {}});
    auto done = write->done.get_future();
    asio::post(io_, [this, write] {
      ws_.async_write(asio::buffer(write->text),
                      [write](beast::error_code ec, std::size_t) { write->done.set_value(!ec); });
    });
    return done.wait_for(5s) == std::future_status::ready && done.get();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      if (ec) {
        closed_ = true;
      } else {
        messages_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        read_next();
      }
      arrived_.notify_all();
    });
  }

  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
  std::size_t taken_ = 0;
  bool closed_ = false;
};

// The sockets' sources as the program wires them, with a quick look for the
// server's process.
std::shared_ptr<LiveSources> live_sources(const std::shared_ptr<server::AppState>& state) {
  auto sources = manager_live_sources(state->manager(), state->status());
  sources->console_retry = 100ms;
  return sources;
}

class ConsoleSocketStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    state_ = run(runtime_, server::AppState::create(std::move(options)));

    Router api;
    routes::add_server_routes(api, state_);
    Router ws;
    add_live_channels(ws, live_sources(state_));
    Router root;
    root.nest("/api", api);
    root.nest("/ws", ws);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<testing::TestServer>(root, access, std::nullopt);
  }
  void TearDown() override {
    for (const auto& server : run(runtime_, state_->manager()->list())) {
      (void)run(runtime_, state_->manager()->stop(server.id));
    }
    web_.reset();
  }

  server::ServerInstance add_server() {
    auto server = server::testing::make_server(temp_.path() / "servers", "Stand-in");
    server::testing::prepare_standin_folder(server);
    run(runtime_, state_->manager()->upsert(server));
    return server;
  }

  testing::Reply post(const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::send(web_->port(), "POST", "/api/servers/" + target, headers, body);
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<testing::TestServer> web_;
};

TEST_F(ConsoleSocketStandin, FollowsTheServerFromOfflineThroughItsCommandsToItsStop) {
  const auto server = add_server();
  const std::string id = server.id.to_string();
  const std::string notice(kConsoleOfflineNotice);

  std::optional<SocketClient> console;
  console.emplace(web_->port(), "/ws/console/" + id);
  EXPECT_EQ(console->next(5s), notice);
  // A command typed while the server is offline goes nowhere and says nothing.
  ASSERT_TRUE(console->send("list"));
  EXPECT_EQ(console->next(300ms), std::nullopt);

  ASSERT_EQ(post(id + "/start").status, 202);
  // The socket picks the console up within its retry period; from then on
  // the server's lines arrive (a command through the route prints one).
  std::optional<std::string> line;
  for (int attempt = 0; attempt < 50 && !line; ++attempt) {
    ASSERT_EQ(post(id + "/command", R"({"command":"say through the route"})").status, 200);
    line = console->next_containing("[Server] through the route", 200ms);
  }
  ASSERT_TRUE(line) << "no console line reached the socket";

  // Text messages on the socket are console commands, trimmed.
  ASSERT_TRUE(console->send("  say from the socket \n"));
  line = console->next_containing("[Server] from the socket", 5s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("[Server] from the socket")) << *line;
  ASSERT_TRUE(console->send("list"));
  EXPECT_TRUE(console->next_containing("There are 0 of a max of 20 players online", 5s));
  ASSERT_TRUE(console->send("standin stderr on the error stream"));
  EXPECT_TRUE(console->next_containing("on the error stream", 5s));

  // The stop ends the console channel, and the host closes the socket.
  ASSERT_EQ(post(id + "/stop").status, 202);
  EXPECT_TRUE(console->closed_within(10s));
  const auto messages = console->all();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), notice), 1);

  // A browser that reconnects is told the server is offline again.
  console.emplace(web_->port(), "/ws/console/" + id);
  EXPECT_EQ(console->next(5s), notice);
}

TEST_F(ConsoleSocketStandin, UnregisteredIdGetsTheNoticeAndStaysOpen) {
  SocketClient console(web_->port(), "/ws/console/" + server::ServerId::random().to_string());
  EXPECT_EQ(console.next(5s), std::string(kConsoleOfflineNotice));
  EXPECT_FALSE(console.closed_within(400ms));
  EXPECT_TRUE(console.send("list"));
}

}  // namespace
}  // namespace hq::web
