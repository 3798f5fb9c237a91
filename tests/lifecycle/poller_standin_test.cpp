// The status poller's pass over running stand-in servers: CPU and memory of
// the process, and whether the game port answers.

#include "server/fakes.hpp"
#include "server/manager/status_poller.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace hq::server
