// A public server on which 10,000 players arrive in one burst: registry.json
// is written about once a second however many join, every name is on disk
// soon after the last line, and a settings change of another server is
// answered at once, its change on disk, while the burst is written.
//
// The cases time disk writes, so they run alone (RUN_SERIAL).

#include "fakes.hpp"
#include "manager_fixture.hpp"

#include "core/codec/codec.hpp"
#include "server/manager/registry_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run;

constexpr int kPlayers = 10'000;

// When the console showed the first and the last join line of the burst.
struct Burst {
  Clock::time_point first{};
  Clock::time_point last{};
  std::string problem;  // empty when both lines were seen
};

class RegistryBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.provisioning = std::make_shared<testing::FakeProvisioning>();
    services_.notices = std::make_shared<testing::RecordingNotices>();
    services_.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
    options_.clock = std::make_shared<core::SystemClock>();
    options_.watch_period = 100ms;
    options_.stop_check_period = 100ms;
    options_.before_registry_rename = [this](const fs::path&) -> core::Status {
      std::lock_guard lock(writes_mutex_);
      writes_.push_back(Clock::now());
      return core::success();
    };
    manager_ = testing::make_manager(runtime_, temp_.path(), services_, options_);

    busy_ = testing::make_server(temp_.path(), "Public");
    testing::prepare_standin_folder(busy_);
    run(runtime_, manager_->upsert(busy_));
    quiet_ = testing::make_server(temp_.path(), "Quiet");
    fs::create_directories(quiet_.dir);
    run(runtime_, manager_->upsert(quiet_));

    auto rx = run(runtime_, manager_->start(busy_.id));
    ASSERT_TRUE(rx.ok()) << rx.error().message;
    console_.emplace(std::move(*rx));
    for (;;) {
      auto line = run(runtime_, console_->recv());
      ASSERT_TRUE(line) << "the stand-in's console ended before it was ready";
      if (line->find("For help") != std::string::npos) break;
    }
  }

  void TearDown() override {
    if (manager_) (void)run(runtime_, manager_->stop(busy_.id), 120s);
  }

  // Has the stand-in print the burst and watches the console until its last line.
  Burst join_burst() {
    Burst burst;
    std::thread watcher([&] {
      const auto deadline = Clock::now() + 120s;
      bool first = false;
      for (;;) {
        auto got = console_->try_recv();
        if (got.is_empty()) {
          if (Clock::now() > deadline) {
            burst.problem = "the burst's last line did not come within 120 s";
            return;
          }
          std::this_thread::yield();
          continue;
        }
        if (got.is_lagged()) continue;
        if (!got) {
          burst.problem = "the console ended during the burst";
          return;
        }
        if (got->find(" joined the game") == std::string::npos) continue;
        if (!first) {
          burst.first = Clock::now();
          first = true;
        }
        if (got->ends_with("Player" + std::to_string(kPlayers) + " joined the game")) {
          burst.last = Clock::now();
          return;
        }
      }
    });
    const auto sent = run(runtime_, manager_->send_command(busy_.id, "standin joins " + std::to_string(kPlayers)));
    watcher.join();
    if (!sent.ok()) burst.problem = sent.error().message;
    return burst;
  }

  // The records in registry.json as it is now.
  std::unordered_map<ServerId, ServerInstance> on_disk() {
    std::ifstream file(temp_.path() / registry::kFileName);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(text);
    if (!records) return {};
    return std::move(*records);
  }

  // How many of the burst's players registry.json knows.
  std::size_t players_on_disk() {
    const auto records = on_disk();
    const auto found = records.find(busy_.id);
    if (found == records.end()) return 0;
    std::set<std::string> names;
    for (const auto& player : found->second.known_players) {
      if (player.name.starts_with("Player")) names.insert(player.name);
    }
    return names.size();
  }

  std::size_t writes_between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(writes_mutex_);
    return static_cast<std::size_t>(
        std::count_if(writes_.begin(), writes_.end(), [&](Clock::time_point at) { return at >= from && at <= to; }));
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  ManagerServices services_;
  ManagerOptions options_;
  std::shared_ptr<ServerManager> manager_;
  ServerInstance busy_;
  ServerInstance quiet_;
  std::optional<ConsoleReceiver> console_;
  std::mutex writes_mutex_;
  std::vector<Clock::time_point> writes_;
};

TEST_F(RegistryBurst, TenThousandJoinsAreWrittenAboutOnceASecond) {
  const Burst burst = join_burst();
  ASSERT_EQ(burst.problem, "");
  const auto settled = burst.last + 2s;
  std::size_t known = 0;
  while (Clock::now() < burst.last + 10s && (known = players_on_disk()) < static_cast<std::size_t>(kPlayers)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(known, static_cast<std::size_t>(kPlayers)) << "registry.json did not hold every player 10 s after the burst";

  std::this_thread::sleep_until(settled);
  const double seconds = std::chrono::duration<double>(burst.last - burst.first).count();
  const auto bound = static_cast<std::size_t>(std::ceil(seconds)) + 2;
  EXPECT_LE(writes_between(burst.first, settled), bound)
      << "the console read the burst's join lines over " << seconds << " s";
  // Later changes are written too: the last leave of the stop reaches the file.
  ASSERT_TRUE(run(runtime_, manager_->stop(busy_.id), 120s).ok());
  EXPECT_TRUE(testing::eventually([&] {
    const auto records = on_disk();
    const auto found = records.find(busy_.id);
    return found != records.end() && found->second.known_players.size() == static_cast<std::size_t>(kPlayers) &&
           found->second.online_players.empty();
  }, 10s));
}

TEST_F(RegistryBurst, ASettingsChangeOfAnotherServerIsAnsweredAtOnceAndOnDisk) {
  std::atomic<bool> over = false;
  Burst burst;
  std::thread burster([&] {
    burst = join_burst();
    over = true;
  });
  const bool began = testing::eventually([&] { return run(runtime_, manager_->get(busy_.id))->player_count > 0; }, 30s);

  // A change every 200 ms from the first join until 2 s after the last, and
  // at least ten of them however quickly the burst went by.
  struct Change {
    std::uint64_t value;
    std::chrono::milliseconds took;
    bool on_disk;
  };
  std::vector<Change> changes;
  std::string failed;
  std::optional<Clock::time_point> settled;
  for (std::uint64_t value = 3600; began && (!settled || Clock::now() < *settled || changes.size() < 10); ++value) {
    if (over && !settled) settled = Clock::now() + 2s;
    ServerConfigPatch patch;
    patch.backup_interval_secs = value;
    const auto asked = Clock::now();
    const auto answer = run(runtime_, manager_->update_settings(quiet_.id, patch), 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    if (!answer.ok()) {
      failed = answer.error().message;
      break;
    }
    const auto records = on_disk();
    const auto found = records.find(quiet_.id);
    changes.push_back({value, took, found != records.end() && found->second.config.backup_interval_secs == value});
    std::this_thread::sleep_for(200ms);
  }
  burster.join();
  ASSERT_TRUE(began) << "no player joined within 30 s";
  ASSERT_EQ(burst.problem, "");
  ASSERT_EQ(failed, "");
  EXPECT_GE(changes.size(), 10U);
  for (const auto& change : changes) {
    SCOPED_TRACE("change " + std::to_string(change.value));
    EXPECT_LT(change.took, 5s);  // a change that hangs, not a slow disk
    EXPECT_TRUE(change.on_disk);
  }
}

}  // namespace
}  // namespace hq::server
