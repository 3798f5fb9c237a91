// Stopping the web server from outside: its open connections end and nothing
// of it is left when the run time stops.

#include "web_test_support.hpp"

#include "core/task_handle.hpp"
#include "web/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Shared between the test thread and the server coroutine. The promises carry the bound port and
// the server's end result back to the waiting test.
struct Started {
  std::shared_ptr<ServerControl> control = std::make_shared<ServerControl>();
  std::promise<std::uint16_t> listening;
  std::promise<std::string> ended;
};

// Port 0 lets the system choose a free port, which on_listening reports. ended is set to "success"
// or the error message once run_web_server returns.
core::Task<void> serve(std::shared_ptr<Started> started, std::shared_ptr<AccessControl> access) {
  Router router;
  router.get("/ping", [](Request&) -> core::Task<Response> { co_return Response::text(200, "pong"); });
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto result = co_await run_web_server(std::move(router), std::move(access), std::move(options), started->control);
  started->ended.set_value(result ? "success" : result.error().message);
}

TEST(ServerControlTest, StopEndsOpenConnectionsAndTheServerTask) {
  testing::TempDir data;
  core::Runtime runtime(2);
  auto started = std::make_shared<Started>();
  // on_listening is set before the spawn, so it is in place when the server binds.
  started->control->on_listening = [started](std::uint16_t port) { started->listening.set_value(port); };
  auto ended = started->ended.get_future();
  auto listening = started->listening.get_future();
  core::spawn(runtime.executor(), serve(started, std::make_shared<AccessControl>(AccessKey::generate(), data.path(), nullptr)));
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  const std::uint16_t port = listening.get();

  // A kept-alive connection that has had its answer and waits for more.
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::array<char, 512> answer{};
  const auto got = socket.read_some(asio::buffer(answer));
  ASSERT_NE(std::string_view(answer.data(), got).find("pong"), std::string_view::npos);

  // stop comes from the test thread while the connection idles in keep-alive. The server task must
  // still end with success.
  started->control->stop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "success");
  EXPECT_TRUE(started->control->wait_closed(5s));
  boost::system::error_code ec;
  socket.read_some(asio::buffer(answer), ec);
  // The server must close the idle connection itself: eof for an orderly close, connection_reset
  // for an abortive one.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Nobody listens any more.
  asio::ip::tcp::socket late(client);
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  runtime.shutdown();
}

TEST(ServerControlTest, AStopBeforeTheBindEndsTheServerAsSoonAsItListens) {
  testing::TempDir data;
  core::Runtime runtime(2);
  auto started = std::make_shared<Started>();
  bool told = false;
  started->control->on_listening = [&told](std::uint16_t) { told = true; };
  // Here stop comes before the spawn. The server must still end with success, without ever
  // reporting a port, which told checks.
  started->control->stop();
  auto ended = started->ended.get_future();
  core::spawn(runtime.executor(), serve(started, std::make_shared<AccessControl>(AccessKey::generate(), data.path(), nullptr)));
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "success");
  EXPECT_FALSE(told);
  EXPECT_TRUE(started->control->wait_closed(5s));
  runtime.shutdown();
}

}  // namespace
}  // namespace hq::web
