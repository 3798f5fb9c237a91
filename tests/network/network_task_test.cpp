// The network status task's life beside real stand-in server processes: one
// task per process, ended with it, and the port mappings removed when the
// process ends, however it ends, without holding up the next start for long.

#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// Counts the passes that are under way and records the removals.
class CountingReachability final : public Reachability {
 public:
  core::Result<std::string> local_ipv4() override { return std::string("127.0.0.1"); }
  core::Task<void> start_lan_broadcast(ServerInstance) override { co_return; }
  core::Task<void> stop_lan_broadcast(ServerId) override { co_return; }
  core::Task<core::Status> add_firewall_rule(std::string, ServerId, std::uint16_t) override {
    co_return core::success();
  }
  core::Task<void> remove_firewall_rule(ServerId, std::string, std::uint16_t) override { co_return; }
  core::Task<void> unmap_port(ServerId, std::uint16_t port, bool udp) override {
    // A gateway that takes its time over the removal.
    while (hold_unmaps) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    const std::lock_guard lock(mutex_);
    unmapped_.push_back(std::to_string(port) + (udp ? "/udp" : "/tcp"));
  }
  core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance) override {
    ++passes;
    NetworkStatus status;
    status.upnp_external_address = "203.0.113.7:25565";
    status.recommended_method = "direct";
    co_return status;
  }
  std::vector<std::string> unmapped() {
    const std::lock_guard lock(mutex_);
    return unmapped_;
  }

  std::atomic<int> passes{0};
  std::atomic<bool> hold_unmaps{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> unmapped_;
};

class NetworkTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = testing::standin_state_options(temp_.path() / "servers");
    options.services.reachability = reachability_;
    options.manager.network_status_period = 1s;
    options.manager.stop_checks = 20;
    options.manager.restart_delay = 100ms;
    options.manager.run_end_wait = 2s;
    state_ = run(runtime_, AppState::create(std::move(options))).value();
    server_ = testing::make_server(temp_.path() / "servers", "Net");
    server_.config.auto_restart_on_crash = true;
    testing::prepare_standin_folder(server_);
    run(runtime_, manager().upsert(server_));
  }
  void TearDown() override {
    reachability_->hold_unmaps = false;
    if (state_) (void)run(runtime_, manager().stop(server_.id));
  }
  ServerManager& manager() { return *state_->manager(); }
  void start() { ASSERT_TRUE(run(runtime_, manager().start(server_.id))); }
  void stop() { ASSERT_TRUE(run(runtime_, manager().stop(server_.id))); }
  // The passes made over `span` of real time.
  int passes_over(std::chrono::milliseconds span) {
    const int before = reachability_->passes.load();
    std::this_thread::sleep_for(span);
    return reachability_->passes.load() - before;
  }

  core::Runtime runtime_;
  test::TempDir temp_;
  std::shared_ptr<CountingReachability> reachability_ = std::make_shared<CountingReachability>();
  std::shared_ptr<AppState> state_;
  ServerInstance server_;
};

TEST_F(NetworkTask, OnePerProcessEndedWithIt) {
  for (int round = 0; round < 4; ++round) {
    start();
    ASSERT_TRUE(eventually([&] { return run(runtime_, manager().get(server_.id))->upnp_external_address.has_value(); }));
    stop();
    // The exit watcher resets the record just after the process has left the table.
    EXPECT_TRUE(
        eventually([&] { return !run(runtime_, manager().get(server_.id))->upnp_external_address.has_value(); }));
  }
  EXPECT_TRUE(eventually([&] { return reachability_->unmapped().size() == 4; }));
  EXPECT_EQ(passes_over(2500ms), 0);  // no task is left refreshing the stopped server

  start();
  // One task: one pass a second (four tasks would make about ten in 2.5 s).
  EXPECT_LE(passes_over(2500ms), 4);
  ASSERT_TRUE(run(runtime_, manager().restart(server_.id)));
  EXPECT_LE(passes_over(2500ms), 4);
}

TEST_F(NetworkTask, CrashRestartAndForcedStopLeaveOneTaskAndNoMapping) {
  start();
  ASSERT_TRUE(run(runtime_, manager().send_command(server_.id, "standin exit 3")));
  // The exit watcher removes the mapping; the automatic restart starts one new task.
  ASSERT_TRUE(eventually([&] { return reachability_->unmapped().size() == 1 && manager().is_running_now(server_.id); }));
  EXPECT_LE(passes_over(2500ms), 4);

  // A server that ignores "stop" is killed; its mapping goes as well.
  ASSERT_TRUE(run(runtime_, manager().send_command(server_.id, "standin hang")));
  stop();
  EXPECT_EQ(reachability_->unmapped(), (std::vector<std::string>{"0/tcp", "0/tcp"}));
  EXPECT_FALSE(run(runtime_, manager().get(server_.id))->upnp_external_address.has_value());
  EXPECT_EQ(passes_over(2500ms), 0);
}

TEST_F(NetworkTask, ARemovalThatTakesLongHoldsUpAStopAndTheNextStartForTheRunEndWaitAtMost) {
  start();
  reachability_->hold_unmaps = true;
  using Steady = std::chrono::steady_clock;
  auto began = Steady::now();
  ASSERT_TRUE(run(runtime_, manager().stop(server_.id), 20s));
  EXPECT_GE(Steady::now() - began, 1900ms);  // it waited for the end of the run, up to the limit
  EXPECT_LE(Steady::now() - began, 15s);  // the removal is held until released
  began = Steady::now();
  ASSERT_TRUE(run(runtime_, manager().start(server_.id), 20s));
  EXPECT_LE(Steady::now() - began, 15s);
  EXPECT_EQ(run(runtime_, manager().get(server_.id))->status, ServerStatus::online);
  EXPECT_TRUE(reachability_->unmapped().empty());
  // The removal goes on by itself once the gateway answers.
  reachability_->hold_unmaps = false;
  EXPECT_TRUE(eventually([&] { return reachability_->unmapped().size() == 1; }));
}

}  // namespace
}  // namespace hq::server
