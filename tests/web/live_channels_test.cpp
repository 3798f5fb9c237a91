// The status, events and console sockets through the real server, with the
// channels and the console supplied by the test.

#include "web/access.hpp"
#include "web/live_channels.hpp"
#include "web_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::TempDir;
using testing::TestServer;
using Ws = websocket::stream<asio::ip::tcp::socket>;

// This is the only id that `subscribe_console` answers for; any other id gets no console.
const codec::Uuid kServer = *codec::Uuid::parse("0b0e8a3c-1d2f-4e5a-9b6c-7d8e9f0a1b2c");

// A console that appears when the test says so (and signals its start), and
// records the commands.
struct FakeConsole {
  std::mutex mutex;
  // This stays empty until `start`, and until then the console subscription yields nothing, which
  // the socket reports as offline.
  std::optional<core::BroadcastSender<std::string>> lines;
  std::vector<std::string> commands;
  core::BroadcastSender<codec::Uuid> starts = core::make_broadcast<codec::Uuid>(8);

  // The channel is stored under the mutex before the start is announced, so a socket woken by the
  // announcement finds it.
  void start(const core::BroadcastSender<std::string>& channel) {
    {
      std::lock_guard lock(mutex);
      lines = channel;
    }
    starts.send(kServer);
  }
};

constexpr std::size_t kHistory = 1000;

std::shared_ptr<LiveSources> sources_for(FakeConsole& console, core::BroadcastSender<std::string> status,
                                         core::BroadcastSender<std::string> events) {
  auto sources = std::make_shared<LiveSources>(std::move(status), std::move(events));
  // The status socket sends this snapshot before any publication.
  sources->server_list = []() -> core::Task<std::optional<std::string>> { co_return std::string("[\"snapshot\"]"); };
  sources->subscribe_console = [&console](codec::Uuid id) -> core::Task<std::optional<core::BroadcastReceiver<std::string>>> {
    std::lock_guard lock(console.mutex);
    if (id != kServer || !console.lines) co_return std::nullopt;
    co_return console.lines->subscribe_with_history(kHistory);
  };
  // This records the command text as the server passes it on, so the test sees it after trimming.
  sources->send_command = [&console](codec::Uuid,
                                     std::string text) -> core::Task<core::Result<std::optional<std::string>>> {
    std::lock_guard lock(console.mutex);
    console.commands.push_back(std::move(text));
    co_return std::optional<std::string>();
  };
  sources->starts = console.starts;
  return sources;
}

class LiveChannels : public ::testing::Test {
 protected:
  // Members are built in declaration order. `data`, `console`, `status` and `events` therefore
  // exist before `server`, whose `router()` uses them. The status channel holds only 4 messages so
  // that a burst can leave a receiver behind.
  LiveChannels()
      : status(core::make_broadcast<std::string>(4)),
        events(core::make_broadcast<std::string>(64)),
        server(router(), std::make_shared<AccessControl>(AccessKey::generate(), data.path(), nullptr), std::nullopt) {}

  Router router() {
    Router ws;
    add_live_channels(ws, sources_for(console, status, events));
    Router root;
    root.nest("/ws", ws);
    return root;
  }

  // These are blocking calls on a socket whose `io_context` is never run.
  std::unique_ptr<Ws> connect(const std::string& path) {
    auto ws = std::make_unique<Ws>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ws->handshake("127.0.0.1:" + std::to_string(server.port()), path);
    return ws;
  }

  // Any read error, including the server closing the socket, yields nullopt.
  static std::optional<std::string> read_text(Ws& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // Sends on a channel once a receiver (the socket's) exists.
  static void send_when_subscribed(core::BroadcastSender<std::string>& tx, const std::string& text) {
    // `send` returns the number of receivers, so the loop retries every 10 ms, about 2 s in all,
    // until the socket has subscribed. If no subscriber appears, the following read fails the
    // test.
    for (int i = 0; i < 200 && tx.send(text) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TempDir data;
  FakeConsole console;
  core::BroadcastSender<std::string> status;
  core::BroadcastSender<std::string> events;
  TestServer server;
  asio::io_context io;
};

TEST_F(LiveChannels, StatusSocketSendsTheSnapshotThenEveryPublication) {
  auto ws = connect("/ws/status");
  EXPECT_EQ(read_text(*ws), "[\"snapshot\"]");
  status.send("[1]");
  status.send("[2]");
  EXPECT_EQ(read_text(*ws), "[1]");
  EXPECT_EQ(read_text(*ws), "[2]");
}

TEST_F(LiveChannels, AStatusSocketThatFallsTooFarBehindIsClosed) {
  auto ws = connect("/ws/status");
  ASSERT_EQ(read_text(*ws), "[\"snapshot\"]");
  // The channel holds 4 messages: a burst of 5000 leaves the socket's
  // receiver behind, and a lagged receiver ends the socket.
  for (int i = 0; i < 5000; ++i) status.send(std::string(2048, 'x'));
  // Messages are counted until a read fails because the server closed the socket.
  int received = 0;
  while (read_text(*ws)) ++received;
  EXPECT_LT(received, 5000);  // closed before the burst was through
}

TEST_F(LiveChannels, EventsSocketForwardsEventsOnly) {
  auto ws = connect("/ws/events");
  send_when_subscribed(events, R"({"type":"crash"})");
  EXPECT_EQ(read_text(*ws), R"({"type":"crash"})");
}

TEST_F(LiveChannels, ConsoleSocketSaysOfflineOnceThenFollowsTheServerAndSendsTrimmedCommands) {
  auto ws = connect("/ws/console/" + kServer.to_string());
  EXPECT_EQ(read_text(*ws), std::string(kConsoleOfflineNotice));

  auto lines = core::make_broadcast<std::string>(1024);
  console.start(lines);
  send_when_subscribed(lines, "[12:00:00] [Server thread/INFO]: Done (1.2s)!");
  EXPECT_EQ(read_text(*ws), "[12:00:00] [Server thread/INFO]: Done (1.2s)!");

  // Surrounding spaces and the newline must be removed before the command reaches the console.
  ws->write(asio::buffer(std::string("  say hi \n")));
  // The command arrives asynchronously, so the list is polled for up to about 2 s.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(console.mutex);
    if (!console.commands.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(console.mutex);
    EXPECT_EQ(console.commands, std::vector<std::string>{"say hi"});
  }

  // The server's process ends: its channel closes and so does the socket.
  {
    std::lock_guard lock(console.mutex);
    // The stored sender is dropped here and the local one is replaced on the next line. With no
    // sender left for the old channel, it closes and the socket ends.
    console.lines.reset();
  }
  lines = core::make_broadcast<std::string>(1);
  EXPECT_EQ(read_text(*ws), std::nullopt);
}

TEST_F(LiveChannels, ConsoleSocketFollowsAServerThatStartsWhileTheBrowserKeepsTyping) {
  auto ws = connect("/ws/console/" + kServer.to_string());
  EXPECT_EQ(read_text(*ws), std::string(kConsoleOfflineNotice));
  auto lines = core::make_broadcast<std::string>(1024);
  console.start(lines);
  // Commands from the browser must not hold the socket offline.
  bool followed = false;
  // Each round writes a command and then tries a line. `followed` turns true only once the socket
  // has subscribed, which shows the typing did not keep it offline.
  for (int i = 0; i < 100 && !followed; ++i) {
    ws->write(asio::buffer(std::string("list")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    followed = lines.send("[12:00:00] [Server thread/INFO]: Done (1.2s)!") > 0;
  }
  ASSERT_TRUE(followed);
  EXPECT_EQ(read_text(*ws), "[12:00:00] [Server thread/INFO]: Done (1.2s)!");
  {
    std::lock_guard lock(console.mutex);
    console.lines.reset();
  }
  lines = core::make_broadcast<std::string>(1);
  EXPECT_EQ(read_text(*ws), std::nullopt);
}

TEST_F(LiveChannels, ConsoleSocketSendsTheKeptLinesFirstAndNoLineTwice) {
  // 1500 lines before the browser comes: the newest 1000 are kept for it.
  auto lines = core::make_history_broadcast(1024, 1024 * 1024);
  for (int i = 1; i <= 1500; ++i) lines.send("line " + std::to_string(i));
  console.start(lines);
  auto ws = connect("/ws/console/" + kServer.to_string());
  for (int i = 501; i <= 1500; ++i) ASSERT_EQ(read_text(*ws), "line " + std::to_string(i));
  // Then what follows, from the next line on.
  for (int i = 1501; i <= 1510; ++i) lines.send("line " + std::to_string(i));
  // Live lines continue from 1501 with no gap and no repeat of the replayed ones.
  for (int i = 1501; i <= 1510; ++i) ASSERT_EQ(read_text(*ws), "line " + std::to_string(i));
}

TEST_F(LiveChannels, ConsoleSocketRefusesAPathThatIsNotAnId) {
  // The request is a well-formed WebSocket upgrade, so the 400 comes from the path not parsing as
  // an id.
  const auto reply = testing::send(server.port(), "GET", "/ws/console/not-an-id",
                                   {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(reply.status, 400);
}

}  // namespace
}  // namespace hq::web
