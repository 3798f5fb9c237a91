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

#include <malloc.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <iterator>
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
using routes::kMultilineCommand;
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

// The first line the stand-in prints on its start.
constexpr std::string_view kFirstStartLine = "[ServerMain/INFO]: Environment: Environment[";

std::string not_sent(std::string_view reason) { return std::string(kCommandNotSentNotice) + std::string(reason); }

class ConsoleSocketStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    state_ = run(runtime_, server::AppState::create(std::move(options))).value();

    Router api;
    routes::add_server_routes(api, state_);
    Router ws;
    add_live_channels(ws, manager_live_sources(state_->manager(), state_->status()));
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
  // A command typed while the server is offline is answered with why it was not sent.
  ASSERT_TRUE(console->send("list"));
  EXPECT_EQ(console->next(5s), not_sent("server is not running"));

  // The socket follows the server from its first line on.
  ASSERT_EQ(post(id + "/start").status, 202);
  std::optional<std::string> line = console->next(5s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(kFirstStartLine), std::string::npos) << *line;
  ASSERT_EQ(post(id + "/command", R"({"command":"say through the route"})").status, 200);
  ASSERT_TRUE(console->next_containing("[Server] through the route", 5s));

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

TEST_F(ConsoleSocketStandin, ABrowserThatComesLaterGetsTheRecentLinesOnceThenWhatFollows) {
  const auto server = add_server();
  const std::string id = server.id.to_string();
  ASSERT_EQ(post(id + "/start").status, 202);
  ASSERT_EQ(post(id + "/command", R"({"command":"standin flood 1500"})").status, 200);
  ASSERT_EQ(post(id + "/command", R"({"command":"say flood sent"})").status, 200);
  {
    // Wait until the whole flood is on the console.
    SocketClient first(web_->port(), "/ws/console/" + id);
    ASSERT_TRUE(first.next_containing("[Server] flood sent", 10s));
  }

  // A reload: the newest 1000 lines come first, each once, in order.
  SocketClient later(web_->port(), "/ws/console/" + id);
  ASSERT_TRUE(later.send("say after the reload"));
  ASSERT_TRUE(later.next_containing("[Server] after the reload", 10s));
  const auto messages = later.all();
  ASSERT_GE(messages.size(), 1001u);
  EXPECT_TRUE(messages[998].ends_with("flood line 1500 of 1500")) << messages[998];
  EXPECT_TRUE(messages[999].ends_with("[Server] flood sent")) << messages[999];
  for (std::size_t i = 0; i < 999; ++i) {
    ASSERT_TRUE(messages[i].ends_with("flood line " + std::to_string(502 + i) + " of 1500")) << i << ": " << messages[i];
  }
  EXPECT_EQ(std::count(messages.begin(), messages.end(), messages[999]), 1);
}

TEST_F(ConsoleSocketStandin, ACommandWithALineBreakIsRefusedAndNothingOfItReachesTheServer) {
  const auto server = add_server();
  const std::string id = server.id.to_string();
  ASSERT_EQ(post(id + "/start").status, 202);
  SocketClient console(web_->port(), "/ws/console/" + id);
  ASSERT_TRUE(console.next_containing("For help, type", 10s));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line feed", "say first\nsay second"},
      {"carriage return", "say first\rsay second"},
      {"both", "say first\r\nsay second"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(console.send(text));
    EXPECT_EQ(console.next_containing("[hollowquill]", 5s), not_sent(kMultilineCommand));
  }
  // The server saw none of it: the next command's answer is its next line.
  ASSERT_TRUE(console.send("say marker"));
  const auto answer = console.next(5s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("[Server] marker")) << *answer;
  for (const auto& message : console.all()) {
    EXPECT_EQ(message.find("[Server] first"), std::string::npos) << message;
    EXPECT_EQ(message.find("[Server] second"), std::string::npos) << message;
  }
}

// The resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// A browser that opens the console and then never reads.
class StalledSocket {
 public:
  StalledSocket(asio::io_context& io, std::uint16_t port, const std::string& path) : raw_(io), ws_(raw_) {
    raw_.open(asio::ip::tcp::v4());
    raw_.set_option(asio::socket_base::receive_buffer_size(4096));
    raw_.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

 private:
  asio::ip::tcp::socket raw_;
  websocket::stream<asio::ip::tcp::socket&> ws_;
};

TEST_F(ConsoleSocketStandin, BrowsersThatNeverReadCostBoundedMemoryAndGiveItBackWhenClosed) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const auto server = add_server();
  const std::string id = server.id.to_string();
  ASSERT_EQ(post(id + "/start").status, 202);
  const auto console_receivers = [&] {
    auto count = [&]() -> core::Task<std::size_t> {
      const auto console = co_await state_->manager()->processes().console(server.id);
      co_return console ? console->receiver_count() : 0;
    };
    return run(runtime_, count());
  };
  const auto baseline = resident_bytes();

  asio::io_context io;
  std::vector<std::unique_ptr<StalledSocket>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<StalledSocket>(io, web_->port(), "/ws/console/" + id));
  for (int i = 0; i < 500 && console_receivers() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(console_receivers(), 4u);

  // 128 lines of 1 MiB while a sampler keeps the highest resident size.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Read in this process without keeping the lines, to see when the flood is through.
  auto console = run(runtime_, state_->manager()->subscribe_console(server.id));
  ASSERT_TRUE(console);
  ASSERT_EQ(post(id + "/command", R"({"command":"standin wide 128 1048000"})").status, 200);
  ASSERT_EQ(post(id + "/command", R"({"command":"say wide done"})").status, 200);
  auto through = [&]() -> core::Task<bool> {
    core::RecvResult<std::string> line;
    while (!(line = co_await console->recv()).is_closed()) {
      if (line && line->ends_with("[Server] wide done")) co_return true;
    }
    co_return false;
  };
  const bool done = run(runtime_, through());
  sampling = false;
  sampler.join();
  ASSERT_TRUE(done);
  // The console keeps at most 8 MiB, each stalled browser at most 8 MiB unsent.
  EXPECT_LT(peak.load(), baseline + 80 * kMiB) << "baseline " << baseline / kMiB << " MiB, peak " << peak / kMiB << " MiB";

  stalled.clear();
  for (int i = 0; i < 500 && console_receivers() > 1; ++i) std::this_thread::sleep_for(10ms);
  console.reset();
  // What is still held, not what the allocator keeps for later: freed lines
  // can stay in a thread's arena, more or less of them from run to run. The
  // closed sessions let go of theirs as they end, which a busy machine can
  // take a moment to run.
  const auto held = [&] {
    ::malloc_trim(0);
    return resident_bytes();
  };
  std::uint64_t resident = held();
  for (int i = 0; i < 100 && resident >= baseline + 40 * kMiB; ++i) {
    std::this_thread::sleep_for(50ms);
    resident = held();
  }
  EXPECT_LT(resident, baseline + 40 * kMiB) << "baseline " << baseline / kMiB << " MiB";
}

TEST_F(ConsoleSocketStandin, UnregisteredIdGetsTheNoticeAndStaysOpen) {
  SocketClient console(web_->port(), "/ws/console/" + server::ServerId::random().to_string());
  EXPECT_EQ(console.next(5s), std::string(kConsoleOfflineNotice));
  EXPECT_FALSE(console.closed_within(400ms));
  EXPECT_TRUE(console.send("list"));
}

// A whitelist typed in the console, through the socket (which trims what is
// typed) or through the command route, is a settings change of private
// mode: the record and server.properties say it. Once the server's stop has
// been written, one is refused on both with the reason, and nothing changes.
TEST_F(ConsoleSocketStandin, AWhitelistTypedThroughTheSocketOrTheRouteIsASettingsChange) {
  const auto server = add_server();
  const std::string id = server.id.to_string();
  auto private_mode = [&] { return run(runtime_, state_->manager()->get(server.id))->config.private_mode; };
  auto file = [&] {
    std::ifstream in(server.dir / "server.properties", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  SocketClient console(web_->port(), "/ws/console/" + id);
  ASSERT_EQ(post(id + "/start").status, 202);
  ASSERT_TRUE(console.next_containing("Done (", 10s));

  ASSERT_TRUE(console.send(" whitelist on "));
  ASSERT_TRUE(console.next_containing("Whitelist is now turned on", 10s));
  EXPECT_TRUE(private_mode());
  EXPECT_NE(file().find("white-list=true\n"), std::string::npos) << file();

  const auto off = post(id + "/command", R"({"command":"whitelist off"})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "");
  EXPECT_FALSE(private_mode());
  EXPECT_NE(file().find("white-list=false\n"), std::string::npos) << file();

  ASSERT_EQ(post(id + "/command", R"({"command":"standin hang"})").status, 200);
  ASSERT_EQ(post(id + "/command", R"({"command":"stop"})").status, 200);
  const auto refused = post(id + "/command", R"({"command":"whitelist on"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "server is stopping");
  ASSERT_TRUE(console.send("/whitelist on"));
  EXPECT_EQ(console.next_containing(kCommandNotSentNotice, 10s), not_sent("server is stopping"));
  EXPECT_FALSE(private_mode());
}

}  // namespace
}  // namespace hq::web
