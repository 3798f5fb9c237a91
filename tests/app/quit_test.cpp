// Quitting: every running server through its stop sequence, a bounded wait,
// then the stragglers killed, the registry saved and the port mappings gone.

#include "app/quit.hpp"
#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

namespace hq::app {
namespace {

using namespace std::chrono_literals;
using server::testing::eventually;
using server::testing::run;

class RecordingReachability final : public server::Reachability {
 public:
  core::Result<std::string> local_ipv4() override { return std::string("127.0.0.1"); }
  core::Task<void> start_lan_broadcast(server::ServerInstance) override { co_return; }
  core::Task<void> stop_lan_broadcast(server::ServerId) override { co_return; }
  core::Task<core::Status> add_firewall_rule(std::string, server::ServerId, std::uint16_t) override {
    co_return core::success();
  }
  core::Task<void> remove_firewall_rule(server::ServerId, std::string, std::uint16_t) override { co_return; }
  core::Task<void> unmap_port(server::ServerId id, std::uint16_t, bool) override {
    std::lock_guard lock(mutex);
    unmapped.push_back(id);
    co_return;
  }
  core::Task<std::optional<server::NetworkStatus>> refresh_network_status(server::ServerInstance) override {
    co_return std::nullopt;
  }

  // Counts the unmap_port calls made for one id. It takes the same lock as unmap_port, so a count
  // never races an unmap that arrives late.
  std::size_t unmaps_of(server::ServerId id) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(unmapped.begin(), unmapped.end(), id));
  }

  std::mutex mutex;
  std::vector<server::ServerId> unmapped;
};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Signal 0 delivers nothing and only tests that the pid can be signalled. A pid that has exited
// reads as not alive, and so does any failing kill call.
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::ManagerServices services;
    services.provisioning = std::make_shared<server::testing::FakeProvisioning>();
    services.notices = std::make_shared<server::testing::RecordingNotices>();
    services.crash_handler = std::make_shared<server::testing::RecordingCrashHandler>();
    // The same shared object the fixture keeps, so tests read what the manager unmapped through
    // reachability_.
    services.reachability = reachability_;
    server::ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    // 600 checks at 100 ms give the manager a 60 s stop limit. That is well past the 3 s the quit
    // test allows.
    options.stop_checks = 600;  // the quit's own limit comes first
    // The manager keeps its files, registry.json among them, under the temporary folder, which
    // each test starts with empty.
    manager_ = server::testing::make_manager(runtime_, temp_.path(), services, options);
  }

  server::ServerInstance add_server(std::string name) {
    auto server = server::testing::make_server(temp_.path(), std::move(name));
    server::testing::prepare_standin_folder(server);
    // Registers the server with the manager but does not start it.
    run(runtime_, manager_->upsert(server));
    return server;
  }

  // Starts the server and waits for the end of its start-up.
  std::uint32_t start(const server::ServerInstance& server) {
    auto console = run(runtime_, manager_->start(server.id));
    EXPECT_TRUE(console);
    // Reads latest.log whole on each poll until it holds "Done (", the mark this test takes as the
    // end of start-up.
    EXPECT_TRUE(eventually([&] { return read_file(server.dir / "logs" / "latest.log").find("Done (") != std::string::npos; }));
    return run(runtime_, pid_of(server.id));
  }

  core::Task<std::uint32_t> pid_of(server::ServerId id) {
    // A server with no process known to the manager yields 0 rather than an empty value.
    co_return (co_await manager_->processes().pid_of(id)).value_or(0U);
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  // Built at member initialisation, before SetUp runs, so the manager and the test assertions
  // share one recorder.
  std::shared_ptr<RecordingReachability> reachability_ = std::make_shared<RecordingReachability>();
  std::shared_ptr<server::ServerManager> manager_;
};

TEST_F(QuitTest, StopsEveryRunningServerAndKillsTheOneThatDoesNotStopInTime) {
  const auto calm = add_server("Calm");
  const auto stuck = add_server("Stuck");
  const auto idle = add_server("Idle");
  const auto calm_pid = start(calm);
  const auto stuck_pid = start(stuck);
  // Sent through the console so that this server does not finish its stop sequence within the
  // quit's 3 s wait. The quit must then kill it.
  ASSERT_TRUE(run(runtime_, manager_->send_command(stuck.id, "standin hang")));
  // Deleting the registry makes its reappearance proof that stop_everything saved it.
  std::filesystem::remove(temp_.path() / "registry.json");

  const auto began = std::chrono::steady_clock::now();
  run(runtime_, stop_everything(manager_, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // the stuck server never stops by itself

  // The calm server went through its stop sequence and saved its world.
  EXPECT_NE(read_file(calm.dir / "logs" / "latest.log").find("Stopping the server"), std::string::npos);
  // The calm pid ends by its own stop and the stuck pid only by the kill. The 5 s allowance covers
  // process exit trailing the return of stop_everything.
  EXPECT_TRUE(eventually([&] { return !alive(calm_pid) && !alive(stuck_pid); }, 5s));
  EXPECT_TRUE(eventually([&] { return !manager_->is_running_now(calm.id) && !manager_->is_running_now(stuck.id); }, 5s));

  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "registry.json"));
  // Unmapping follows the servers that were running. Each started server sees at least one unmap,
  // and the idle one, never started, sees none.
  EXPECT_GE(reachability_->unmaps_of(calm.id), 1U);
  EXPECT_GE(reachability_->unmaps_of(stuck.id), 1U);
  EXPECT_EQ(reachability_->unmaps_of(idle.id), 0U);
}

TEST_F(QuitTest, WithNothingRunningOnlySavesTheRegistry) {
  add_server("Idle");
  std::filesystem::remove(temp_.path() / "registry.json");
  const auto began = std::chrono::steady_clock::now();
  run(runtime_, stop_everything(manager_, 30s));
  // With nothing running there is nothing to wait for, so the call returns long before its 30 s
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // not the 30 s limit
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "registry.json"));
  // Read without the lock, after run has returned.
  EXPECT_TRUE(reachability_->unmapped.empty());
}

}  // namespace
}  // namespace hq::app
