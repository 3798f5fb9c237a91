// A backup run against a scripted console, and the per-server guard.
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_run.hpp"

#include "backup/backup_test_util.hpp"
#include "core/clock.hpp"
#include "core/task_handle.hpp"
#include "support/eventually.hpp"
#include "support/task_wait.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace hq::server::backup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Answers each command with the lines scripted for it.
class ScriptedConsole : public ConsoleCommands {
 public:
  // Maps an exact command line to the reply lines it queues. A command with no entry queues
  // nothing, because operator[] inserts an empty list for it.
  std::map<std::string, std::vector<std::string>> replies;
  // Records every command in the order it was received, so a test can compare the whole sequence
  // at once.
  std::vector<std::string> sent;

  core::Task<core::Status> send_command(std::string line) override {
    // Replies are queued before the coroutine returns, so a subscriber reading after the send
    // finds them already waiting.
    for (const auto& reply : replies[line]) lines_->push_back(reply);
    sent.push_back(std::move(line));
    co_return core::success();
  }

  std::unique_ptr<ConsoleSubscription> subscribe_console() override {
    // Each subscription shares lines_ instead of copying it, so replies queued after subscribing
    // are still seen. Reads through any subscription consume from the one shared queue.
    struct Lines : ConsoleSubscription {
      std::shared_ptr<std::deque<std::string>> queue;
      core::Task<ConsoleRead> next_line(std::chrono::milliseconds) override {
        // An empty queue reports timed_out at once and ignores the requested wait, so a run that
        // waits for a report that is never scripted does not sleep.
        if (queue->empty()) co_return ConsoleRead{ConsoleRead::Outcome::timed_out, {}};
        ConsoleRead read{ConsoleRead::Outcome::line, queue->front()};
        queue->pop_front();
        co_return read;
      }
    };
    auto lines = std::make_unique<Lines>();
    lines->queue = lines_;
    return lines;
  }

 private:
  // Shared with every subscription handed out, which keeps the queue alive for as long as any of
  // them exists.
  std::shared_ptr<std::deque<std::string>> lines_ = std::make_shared<std::deque<std::string>>();
};

// Runs run_backup on the fixture's own two-thread runtime while holding a scheduled_backup guard,
// and collects every event string the run emits.
class BackupRun : public ::testing::Test {
 protected:
  core::Result<std::optional<CreatedArchive>> run(const BackupTarget& target, ConsoleCommands* console) {
    // The event callback appends to events. This server id is the one the backup_completed JSON
    // later has to contain.
    BackupRunContext context{"0b4c2f6e-2f58-4c4b-9d7c-3d2f4f2b8a10", console,
                             [this](std::string event) { events.push_back(std::move(event)); }, 2s};
    using RunResult = core::Result<std::optional<CreatedArchive>>;
    // block_on's optional is dereferenced directly, so the task must finish with a value. The
    // guard is taken inside the task and lives until the coroutine ends, so it covers the whole of
    // run_backup.
    return *runtime.block_on([&]() -> core::Task<std::optional<RunResult>> {
      auto lock = co_await guards.acquire(context.server_id, GuardHolder::scheduled_backup);
      co_return co_await run_backup(target, context, lock);
    }());
  }

  core::Runtime runtime{2};
  ServerGuards guards;
  std::vector<std::string> events;
  TempDir server;
};

TEST_F(BackupRun, BracketsTheArchiveWithEachEditionsSaveCommands) {
  // Both a world and a worlds/w folder are written, so one server directory serves both edition
  // cases.
  testing::write_file(server / "world/level.dat", "x");
  testing::write_file(server / "worlds/w/level.dat", "x");
  const struct {
    BackupEdition edition;
    std::map<std::string, std::vector<std::string>> replies;
    std::vector<std::string> sent;
  } cases[] = {
      {BackupEdition::java,
       {{"save-all flush", {"[12:00:00] [Server thread/INFO]: Saving the game", "[Server thread/INFO]: Saved the game"}}},
       {"save-off", "save-all flush", "save-on"}},
      {BackupEdition::bedrock,
       {{"save query", {"Data saved. Files are now ready to be copied.", "w/db/000005.ldb:1234"}}},
       {"save hold", "save query", "save resume"}},
  };
  for (const auto& c : cases) {
    ScriptedConsole console;
    console.replies = c.replies;
    const auto started = std::chrono::steady_clock::now();
    // The third BackupTarget field enables backups; DisabledBackupsTouchNothing passes false
    // there.
    const auto result = run(BackupTarget{server.path(), c.edition, true, 10}, &console);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(console.sent, c.sent);
    // The save report is already queued, so the run has to finish before kSaveWait. Using up the
    // full wait would mean the report line was not recognised.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kSaveWait) << "the save report ends the wait";
  }
}

TEST_F(BackupRun, AnnouncesAnArchiveThatExistsEvenAfterConsolidation) {
  testing::write_file(server / "world/level.dat", "x");
  const BackupTarget target{server.path(), BackupEdition::java, true, 0};  // every archive consolidates
  // A null console is accepted, and the run still produces an archive.
  const auto result = run(target, nullptr);
  ASSERT_TRUE(result && result->has_value());
  const auto& entry = (*result)->entry;
  EXPECT_TRUE(std::filesystem::exists(entry.path));
  // Exactly one backup_completed event is expected, with its keys in alphabetical order.
  // files_changed is 1 for the single level.dat written.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"filename":")" + entry.filename +
                           R"(","files_changed":1,"kind":"base","server_id":"0b4c2f6e-2f58-4c4b-9d7c-3d2f4f2b8a10",)"
                           R"("type":"backup_completed"})");
  // After consolidation, list_backups still finds exactly one archive.
  EXPECT_EQ(list_backups(server.path())->size(), 1u);
}

TEST_F(BackupRun, DisabledBackupsTouchNothing) {
  testing::write_file(server / "world/level.dat", "x");
  ScriptedConsole console;
  const auto result = run(BackupTarget{server.path(), BackupEdition::java, false, 10}, &console);
  ASSERT_TRUE(result);
  // A disabled target succeeds with an empty optional, which is distinct from an error result.
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(console.sent.empty());
  EXPECT_TRUE(events.empty());
  // Not even the backups folder is created.
  EXPECT_FALSE(std::filesystem::exists(server / "backups"));
}

TEST(ServerGuard, HoldersOfOneServerTakeTurns) {
  core::Runtime runtime{2};
  ServerGuards guards;
  auto first = guards.try_acquire("a", GuardHolder::scheduled_backup);
  ASSERT_TRUE(first.has_value());
  // A second try_acquire on the same key fails without waiting, even for the same holder kind.
  EXPECT_FALSE(guards.try_acquire("a", GuardHolder::scheduled_backup).has_value());
  EXPECT_TRUE(guards.try_acquire("b", GuardHolder::scheduled_backup).has_value()) << "other servers are not held up";

  std::atomic<bool> second_held{false};
  // use_future makes waiting.get() block the test thread until the coroutine ends.
  auto waiting = boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> core::Task<void> {
        auto lock = co_await guards.acquire("a", GuardHolder::restore);
        second_held = true;
      },
      boost::asio::use_future);
  // The 100ms pause gives the coroutine time to reach acquire. It must still be blocked, because
  // first holds "a".
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_held);
  first.reset();
  // Resetting first has to wake the pending acquire; otherwise get() would never return.
  waiting.get();
  EXPECT_TRUE(second_held);
  // The restore lock was destroyed when its coroutine finished, so "a" is free again.
  EXPECT_TRUE(guards.try_acquire("a", GuardHolder::scheduled_backup).has_value()) << "released again";
}

// What a write of the Files tab finds: a share, or who holds them whole.
std::string write_finds(ServerGuards& guards, const std::string& key) {
  // Returns a FolderWrite share when writes are open, and otherwise the GuardHolder that holds
  // them whole.
  auto found = guards.try_folder_write(key);
  if (std::holds_alternative<FolderWrite>(found)) return "a share";
  // Every holder other than restore reads the same, which the abandoned-wait test relies on for
  // world_import.
  return std::get<GuardHolder>(found) == GuardHolder::restore ? "restore" : "another holder";
}

// A restore takes the folder writes whole right after the guard: it waits
// for the write under way, and from the moment it asks no write begins,
// until it lets go.
TEST(ServerGuard, FolderWritesHeldWholeWaitForTheWritesUnderWayAndLetNoneBegin) {
  core::Runtime runtime{2};
  ServerGuards guards;
  EXPECT_EQ(guards.holder("a"), std::nullopt);
  // This share stands for a write under way. It is taken before the restore starts and released by
  // reset.
  std::optional<FolderWrite> under_way = std::get<FolderWrite>(guards.try_folder_write("a"));
  EXPECT_EQ(write_finds(guards, "a"), "a share") << "writes share the hold";

  std::atomic<bool> held{false};
  std::atomic<bool> let_go{false};
  auto restore = boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> core::Task<void> {
        auto lock = co_await guards.acquire("a", GuardHolder::restore);
        // hold_folder_writes is tied to the guard lock already held. It may not complete while the
        // under_way share exists.
        auto writes = co_await guards.hold_folder_writes(lock);
        held = true;
        while (!let_go) co_await core::default_clock()->sleep_for(5ms);
      },
      boost::asio::use_future);
  // As soon as the guard names restore, new writes are refused with restore as the holder, even
  // though held is still false.
  ASSERT_TRUE(test::eventually([&] { return guards.holder("a") == GuardHolder::restore; }, 10s));
  EXPECT_EQ(write_finds(guards, "a"), "restore") << "no write begins while the restore waits";
  EXPECT_EQ(write_finds(guards, "b"), "a share") << "other servers are not held up";
  std::this_thread::sleep_for(100ms);
  // held is still false after 100ms, so hold_folder_writes is waiting on the earlier share.
  EXPECT_FALSE(held) << "the write under way was not waited for";
  // Dropping the last share lets hold_folder_writes complete.
  under_way.reset();
  ASSERT_TRUE(test::eventually([&] { return held.load(); }, 10s));
  EXPECT_EQ(write_finds(guards, "a"), "restore");
  let_go = true;
  restore.get();
  // Once the coroutine ends, both the folder hold and the guard are released.
  EXPECT_EQ(guards.holder("a"), std::nullopt);
  EXPECT_EQ(write_finds(guards, "a"), "a share");
}

// A wait for the folder writes that is cut short names no holder after it.
TEST(ServerGuard, AnAbandonedWaitForTheFolderWritesLeavesThemFree) {
  core::Runtime runtime{2};
  ServerGuards guards;
  std::optional<FolderWrite> under_way = std::get<FolderWrite>(guards.try_folder_write("a"));
  // try_acquire succeeds here because only a folder share, not the guard, is held on "a".
  auto lock = guards.try_acquire("a", GuardHolder::world_import);
  ASSERT_TRUE(lock);
  // core::spawn returns a handle that can be aborted and then joined, unlike the use_future spawns
  // above.
  auto waiting = core::spawn(runtime.executor(), [&]() -> core::Task<void> {
    auto writes = co_await guards.hold_folder_writes(*lock);
  });
  // Polling until writes report another holder confirms that the wait has begun and already blocks
  // new writes.
  ASSERT_TRUE(test::eventually([&] { return write_finds(guards, "a") == "another holder"; }, 10s));
  // The abort comes while under_way still holds its share, so hold_folder_writes never completes.
  // The join after it is bounded at 10s.
  waiting.abort();
  (void)test::run_task(runtime.executor(), waiting.join(), 10s);
  // Writes are open again even though the world_import lock is still held, so the abandoned wait
  // must have withdrawn its claim.
  EXPECT_EQ(write_finds(guards, "a"), "a share");
}

}  // namespace
}  // namespace hq::server::backup
