// The status poller's pass over running stand-in servers: CPU and memory of
// the process, and whether the game port answers.

#include "server/fakes.hpp"
#include "server/manager/status_poller.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hq::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;

core::Task<bool> wait_for_line(ConsoleReceiver& rx, std::string text) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_lagged()) continue;
    if (!got) co_return false;
    if (got->find(text) != std::string::npos) co_return true;
  }
}

// A loopback TCP port that nothing listens on at the moment of asking.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether a socket of this machine is trying to connect to the loopback port
// (its SYN sent and not yet answered), by /proc/net/tcp.
bool connecting_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (state == "02" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

// Connects to `port` and says whether the connection was made within the limit.
bool connects_within(asio::ip::tcp::socket& socket, std::uint16_t port, std::chrono::milliseconds limit) {
  socket.open(asio::ip::tcp::v4());
  socket.non_blocking(true);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  // Not asio's connect, which waits for as long as the kernel tries.
  if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket.native_handle(), POLLOUT, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

class PollerStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerServices services;
    services.provisioning = std::make_shared<testing::FakeProvisioning>();
    services.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
    ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    manager_ = testing::make_manager(runtime_, temp_.path(), services, options);
  }
  void TearDown() override {
    for (const auto& server : run(runtime_, manager_->list())) (void)run(runtime_, manager_->stop(server.id));
  }

  // A started Java stand-in listening on `listen_port` (0: any) whose record
  // names `record_port`, past its start-up; its console follows in `console_`.
  ServerInstance start_server(std::uint16_t listen_port, std::uint16_t record_port) {
    auto server = testing::make_server(temp_.path(), "Polled");
    server.config.port = record_port;
    testing::prepare_standin_folder(server, listen_port);
    run(runtime_, manager_->upsert(server));
    auto rx = run(runtime_, manager_->start(server.id));
    EXPECT_TRUE(rx.ok()) << rx.error().message;
    if (rx.ok()) {
      console_.emplace(std::move(*rx));
      EXPECT_TRUE(run(runtime_, wait_for_line(*console_, "For help, type")));
    }
    return server;
  }

  ServerInstance record(ServerId id) { return *run(runtime_, manager_->get(id)); }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<ServerManager> manager_;
  std::optional<ConsoleReceiver> console_;
};

TEST_F(PollerStandin, PassReportsMemoryThatGrowsWithTheProcessAndItsCpu) {
  const auto server = start_server(0, 0);
  run(runtime_, refresh_stats(*manager_));
  const auto before = record(server.id);
  EXPECT_GT(before.ram_used_mb, 0U);

  // Memory the process touches, and work for its CPU between the two passes.
  ASSERT_TRUE(run(runtime_, manager_->send_command(server.id, "standin alloc 64")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*console_, "standin: allocated 64 MB")));
  ASSERT_TRUE(run(runtime_, manager_->send_command(server.id, "standin flood 20000")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*console_, "flood line 20000 of 20000")));
  run(runtime_, refresh_stats(*manager_));

  const auto after = record(server.id);
  EXPECT_GE(after.ram_used_mb, before.ram_used_mb + 48) << "before " << before.ram_used_mb << " MiB";
  EXPECT_GT(after.cpu_percent, 0.0F);
  EXPECT_LE(after.cpu_percent, 100.0F);
}

TEST_F(PollerStandin, OnlineJavaServerGetsAPingOnlyWhenItsPortAnswers) {
  struct Case {
    const char* label;
    bool listens_on_record_port;
    bool expect_ping;
  };
  for (const Case& c : {Case{"answers on its port", true, true}, Case{"nothing on its port", false, false}}) {
    SCOPED_TRACE(c.label);
    const std::uint16_t port = free_port();
    const auto server = start_server(c.listens_on_record_port ? port : 0, port);
    ASSERT_EQ(record(server.id).status, ServerStatus::online);
    run(runtime_, refresh_stats(*manager_));
    const auto polled = record(server.id);
    EXPECT_EQ(polled.ping_ms.has_value(), c.expect_ping);
    if (polled.ping_ms) {
      EXPECT_GE(*polled.ping_ms, 0.0F);
      EXPECT_LT(*polled.ping_ms, 2000.0F);
    }
    ASSERT_TRUE(run(runtime_, manager_->stop(server.id)).ok());
    EXPECT_FALSE(record(server.id).ping_ms);  // the exit clears it
  }
}

// A ping under way when the run ends is answered after the end has reset
// the record; the answer is not written onto the stopped server's record.
TEST_F(PollerStandin, APingAnsweredAfterTheRunEndedIsNotWrittenOntoTheRecord) {
  // The record's port: a listener whose queue of connections is full, so the
  // kernel drops the ping's SYN and answers the SYN sent again a second later
  // once the queue has room.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  const std::uint16_t port = listener.local_endpoint().port();
  std::vector<asio::ip::tcp::socket> queued;
  for (int tries = 0; tries < 8; ++tries) {
    asio::ip::tcp::socket socket(io);
    if (!connects_within(socket, port, 200ms)) break;  // dropped: the queue is full
    queued.push_back(std::move(socket));
  }
  ASSERT_FALSE(queued.empty());

  const auto server = start_server(0, port);
  ASSERT_EQ(record(server.id).status, ServerStatus::online);
  auto pass = asio::co_spawn(runtime_.executor(), refresh_stats(*manager_), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return connecting_to(port); }, 10s)) << "the ping never began";

  // The run ends while the ping waits; then the listener takes connections.
  ASSERT_TRUE(run(runtime_, manager_->stop(server.id)).ok());
  ASSERT_FALSE(record(server.id).ping_ms);
  for (std::size_t i = 0; i < queued.size(); ++i) (void)listener.accept();
  ASSERT_EQ(pass.wait_for(20s), std::future_status::ready);
  pass.get();

  const auto stopped = record(server.id);
  EXPECT_EQ(stopped.status, ServerStatus::offline);
  EXPECT_FALSE(stopped.ping_ms) << *stopped.ping_ms << " ms";
}

}  // namespace
}  // namespace hq::server
