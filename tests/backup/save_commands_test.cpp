// Backup runs of started stand-in servers: the save commands each edition
// gets, the wait for the save report, and a Bedrock world backed up and
// restored through the manager. The five-second limit of the wait is shown
// with a console that never answers.

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_run.hpp"
#include "server/manager/server_console.hpp"

#include "backup/backup_test_util.hpp"
#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup::testing::read_file;
using backup::testing::write_file;
using backup::testing::zip_entries;
using testing::run;

// The console lines that carry one of `wanted`, in order, until one holds
// `last`.
core::Task<std::vector<std::string>> lines_until(ConsoleReceiver& rx, std::vector<std::string> wanted,
                                                 std::string last) {
  std::vector<std::string> seen;
  while (auto line = co_await rx.recv()) {
    for (const auto& phrase : wanted) {
      if (line->find(phrase) != std::string::npos) seen.push_back(phrase);
    }
    if (line->find(last) != std::string::npos) break;
  }
  co_return seen;
}

// The console of a running server that, after "save-on", "save resume" or
// "list", waits for the game's answer, by which the game has done what it
// does at that command.
class AnsweredConsole final : public backup::ConsoleCommands {
 public:
  explicit AnsweredConsole(std::unique_ptr<backup::ConsoleCommands> console) : console_(std::move(console)) {}

  core::Task<core::Status> send_command(std::string line) override {
    static const std::map<std::string, std::string> answers{{"save-on", "Automatic saving is now enabled"},
                                                            {"save resume", "Changes to the world are resumed"},
                                                            {"list", "There are "}};
    const auto answer = answers.find(line);
    auto lines = answer != answers.end() ? console_->subscribe_console() : nullptr;
    auto sent = co_await console_->send_command(std::move(line));
    while (lines) {
      const auto read = co_await lines->next_line(10s);
      if (read.outcome != backup::ConsoleRead::Outcome::line ||
          read.text.find(answer->second) != std::string::npos) {
        break;
      }
    }
    co_return sent;
  }
  std::unique_ptr<backup::ConsoleSubscription> subscribe_console() override { return console_->subscribe_console(); }

 private:
  std::unique_ptr<backup::ConsoleCommands> console_;
};

class SaveCommands : public ::testing::Test {
 protected:
  SaveCommands() {
    services_.provisioning = std::make_shared<testing::FakeProvisioning>();
    services_.notices = std::make_shared<testing::RecordingNotices>();
    services_.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
    ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    manager_ = testing::make_manager(runtime_, temp_.path(), services_, options);
  }
  ~SaveCommands() override {
    if (server_) (void)run(runtime_, manager_->stop(server_->id));
  }

  // A registered server with backups on, whose folder holds the edition's
  // stand-in.
  const ServerInstance& add_server(Edition edition) {
    server_ = testing::make_server(temp_.path(), "Stand-in", edition);
    server_->config.backup_enabled = true;
    fs::create_directories(server_->dir);
    if (edition == Edition::bedrock) {
      fs::copy_file(HQ_STANDIN_BEDROCK, server_->dir / "bedrock_server");
      fs::permissions(server_->dir / "bedrock_server", fs::perms::owner_all);
      std::ofstream(server_->dir / "server.properties") << "server-port=0\nlevel-name=Bedrock level\n";
    } else {
      fs::copy_file(HQ_STANDIN_JAR, server_->dir / "server.jar");
      std::ofstream(server_->dir / "server.properties") << "server-port=0\n";
    }
    run(runtime_, manager_->upsert(*server_));
    return *server_;
  }

  // Starts the server and waits until it reads its console.
  ConsoleReceiver start(const std::string& ready) {
    auto rx = run(runtime_, manager_->start(server_->id));
    if (!rx) throw std::runtime_error(rx.error().message);
    const auto seen = run(runtime_, lines_until(*rx, {ready}, ready), 20s);
    if (seen.empty()) throw std::runtime_error("the stand-in never got ready");
    return std::move(*rx);
  }

  // Under a game that, when saving resumes, begins rewriting its largest
  // world file and finishes only at its next command, backups with a cap of
  // one: each time the only archive left is the point the run took, with
  // the file as the game had saved it, and restores byte for byte; a file
  // removed before a point is not in its base.
  void cap_while_the_game_rewrites(Edition edition, const std::string& ready, const fs::path& world,
                                   const fs::path& region) {
    add_server(edition);
    server_->config.max_backups = 1;
    run(runtime_, manager_->upsert(*server_));
    const fs::path dir = server_->dir;
    std::map<std::string, std::string> saved{{region.generic_string(), backup::testing::random_bytes(256 << 10, 60)},
                                             {"level.dat", "level 0"},
                                             {"data/gone.dat", "removed before the second point"}};
    // File times a second apart from run to run, so that each run sees
    // what changed whatever the clock shows.
    for (const auto& [name, bytes] : saved) write_file(dir / world / name, bytes, 1000);
    write_file(dir / "standin-rewrite-on-save", (world / region).generic_string());
    auto rx = start(ready);

    auto console = run(runtime_, running_console(*manager_, server_->id));
    ASSERT_TRUE(console);
    AnsweredConsole answered(std::move(console));
    backup::ServerGuards guards;
    backup::BackupRunContext context;
    context.server_id = server_->id.to_string();
    context.console = &answered;
    const backup::BackupTarget target{dir, edition == Edition::bedrock ? backup::BackupEdition::bedrock
                                                                       : backup::BackupEdition::java,
                                      true, 1};
    using RunResult = core::Result<std::optional<backup::CreatedArchive>>;
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      // The rewrite begun when the last run resumed saving ends at the
      // game's next command.
      const std::int64_t modified = 1000 + round;
      if (round > 1) {
        ASSERT_TRUE(run(runtime_, answered.send_command("list")));
        std::string& bytes = saved[region.generic_string()];
        for (char& byte : bytes) byte = static_cast<char>(~byte);
        ASSERT_EQ(read_file(dir / world / region), bytes);
        write_file(dir / world / region, bytes, modified);
      }
      saved["level.dat"] = "level " + std::to_string(round);
      write_file(dir / world / "level.dat", saved["level.dat"], modified);
      if (round == 2) {
        fs::remove(dir / world / "data/gone.dat");
        saved.erase("data/gone.dat");
      }
      const auto made = *runtime_.block_on([&]() -> core::Task<std::optional<RunResult>> {
        auto lock = co_await guards.acquire(context.server_id, backup::GuardHolder::scheduled_backup);
        co_return co_await backup::run_backup(target, context, lock);
      }());
      ASSERT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
      EXPECT_NE(read_file(dir / world / region), saved[region.generic_string()]) << "the game is rewriting it";

      const auto listed = backup::list_backups(dir);
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().kind, backup::BackupKind::base);
      std::vector<std::pair<std::string, std::string>> expected;
      for (const auto& [name, bytes] : saved) expected.emplace_back((world / name).generic_string(), bytes);
      auto entries = zip_entries(listed->front().path);
      std::sort(entries.begin(), entries.end());
      EXPECT_TRUE(backup::testing::same_entries(entries, expected));

      // Its restore, in a folder of its own (the game keeps running here).
      backup::testing::TempDir elsewhere;
      fs::copy(dir / "backups", elsewhere / "backups", fs::copy_options::recursive);
      fs::copy_file(dir / "server.properties", elsewhere / "server.properties");
      backup::testing::TestJournal journal(elsewhere.path());
      const backup::BackupTarget copy{elsewhere.path(), target.edition, true, 1};
      const auto restored = backup::restore_backup_now(copy, std::nullopt, journal);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(backup::testing::snapshot(elsewhere / world.generic_string()), saved);
    }
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  ManagerServices services_;
  std::shared_ptr<ServerManager> manager_;
  std::optional<ServerInstance> server_;
};

TEST_F(SaveCommands, AJavaServerSavesBeforeTheArchiveAndResumesAfterIt) {
  const auto& server = add_server(Edition::java);
  write_file(server.dir / "world/level.dat", "one");
  auto rx = start("For help, type");
  ASSERT_EQ(run(runtime_, manager_->list_backups(server.id))->size(), 1u) << "the pre-start backup";

  write_file(server.dir / "world/level.dat", "two, changed");
  const auto began = std::chrono::steady_clock::now();
  const auto made = run(runtime_, manager_->run_backup(server.id, backup::GuardHolder::scheduled_backup));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
  EXPECT_LT(took, backup::kSaveWait) << "\"Saved the game\" ends the wait";
  EXPECT_EQ((*made)->entry.kind, backup::BackupKind::delta);
  EXPECT_TRUE(backup::testing::same_entries(zip_entries((*made)->entry.path), {{"world/level.dat", "two, changed"}}));

  const auto seen = run(runtime_,
                        lines_until(rx,
                                    {"Automatic saving is now disabled", "Saving the game", "Saved the game",
                                     "Automatic saving is now enabled"},
                                    "Automatic saving is now enabled"),
                        10s);
  EXPECT_EQ(seen, (std::vector<std::string>{"Automatic saving is now disabled", "Saving the game", "Saved the game",
                                            "Automatic saving is now enabled"}));
}

// A folder named like a future delta, as uploading a folder into backups/
// makes it, is no archive: stop after stop, the cap keeps the count it is
// given and leaves the folder as it is.
TEST_F(SaveCommands, StopCyclesKeepTheCapBesideAFolderNamedLikeAnArchive) {
  add_server(Edition::java);
  server_->config.max_backups = 2;
  run(runtime_, manager_->upsert(*server_));
  const fs::path dir = server_->dir;
  const fs::path planted = dir / "backups/delta-20991231-235959.zip/inner/x";
  write_file(planted, "uploaded");
  write_file(dir / "world/level.dat", "level 0");
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    auto rx = start("For help, type");
    write_file(dir / "world/level.dat", "level " + std::to_string(cycle));
    ASSERT_TRUE(run(runtime_, manager_->stop(server_->id)));
    const auto listed = backup::list_backups(dir);
    ASSERT_TRUE(listed);
    EXPECT_LE(listed->size(), 3u);
  }
  std::size_t archives = 0;
  for (const auto& entry : fs::directory_iterator(dir / "backups")) {
    if (backup::parse_archive_name(entry.path().filename().string()) && entry.is_regular_file()) ++archives;
  }
  EXPECT_LE(archives, 3u);
  EXPECT_EQ(read_file(planted), "uploaded");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "backups/delta-20991231-235959.zip"), {}), 1);
  const auto restored = run(runtime_, manager_->restore_backup(server_->id, std::nullopt));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(read_file(dir / "world/level.dat"), "level 5");
}

// A world file whose name is not UTF-8, as a plugin or an unpacked archive
// can leave one: with a cap of one archive, start and stop cycles keep one,
// and every point restores the file under exactly its bytes of name.
TEST_F(SaveCommands, StopCyclesKeepTheCapAndRestoreAFileWhoseNameIsNotUtf8) {
  add_server(Edition::java);
  server_->config.max_backups = 1;
  run(runtime_, manager_->upsert(*server_));
  const fs::path dir = server_->dir;
  const std::string name = "caf\xe9.dat";
  write_file(dir / "world/level.dat", "level");
  write_file(dir / "world/data" / name, "cycle 0");
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string contents = "cycle " + std::to_string(cycle);
    auto rx = start("For help, type");
    write_file(dir / "world/data" / name, contents);
    ASSERT_TRUE(run(runtime_, manager_->stop(server_->id)));
    const auto listed = backup::list_backups(dir);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    for (const auto& point : *listed) {
      const auto restored = run(runtime_, manager_->restore_backup(server_->id, codec::Timestamp(point.taken_at)));
      ASSERT_TRUE(restored) << restored.error().message;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir / "world/data")) names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{name});
      EXPECT_EQ(read_file(dir / "world/data" / name), contents);
    }
  }
}

TEST_F(SaveCommands, ABedrockWorldIsHeldBackedUpAndRestored) {
  const auto& server = add_server(Edition::bedrock);
  const fs::path level = server.dir / "worlds/Bedrock level";
  // Written seconds before the backups: a file written in a backup's own
  // second goes into the next one as well.
  write_file(level / "db/CURRENT", "MANIFEST-000001", 100);
  write_file(level / "level.dat", "level", 100);
  write_file(server.dir / "allowlist.json", "[]", 100);
  auto rx = start("Server started.");

  const auto listing = run(runtime_, manager_->list_backups(server.id));
  ASSERT_TRUE(listing && listing->size() == 1u);
  const auto base = backup::list_backups(server.dir);
  ASSERT_TRUE(base && base->size() == 1u);
  auto names = backup::testing::zip_names(base->front().path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"allowlist.json", "worlds/Bedrock level/db/CURRENT",
                                             "worlds/Bedrock level/level.dat"}));

  write_file(level / "db/CURRENT", "MANIFEST-0000022", 200);
  const auto began = std::chrono::steady_clock::now();
  const auto made = run(runtime_, manager_->run_backup(server.id, backup::GuardHolder::scheduled_backup));
  ASSERT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
  EXPECT_LT(std::chrono::steady_clock::now() - began, backup::kSaveWait) << "the save query's answer ends the wait";
  const auto seen =
      run(runtime_,
          lines_until(rx, {"Saving...", "Files are now ready to be copied", "Changes to the world are resumed"},
                      "Changes to the world are resumed"),
          10s);
  EXPECT_EQ(seen, (std::vector<std::string>{"Saving...", "Files are now ready to be copied",
                                            "Changes to the world are resumed"}));

  // Stopped, the world breaks and the allow list goes; the restore brings
  // both back and keeps the broken world aside.
  ASSERT_TRUE(run(runtime_, manager_->stop(server.id)));
  write_file(level / "db/CURRENT", "broken");
  fs::remove(server.dir / "allowlist.json");
  const auto applied = run(runtime_, manager_->restore_backup(server.id, std::nullopt));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(read_file(level / "db/CURRENT"), "MANIFEST-0000022");
  EXPECT_EQ(read_file(level / "level.dat"), "level");
  EXPECT_EQ(read_file(server.dir / "allowlist.json"), "[]");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(server.dir)) {
    if (entry.path().filename().string().starts_with("pre-restore-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0] / "worlds/Bedrock level/db/CURRENT"), "broken");
}

TEST_F(SaveCommands, TheCapsBaseIsThePointWhileAJavaGameRewritesARegionFile) {
  cap_while_the_game_rewrites(Edition::java, "For help, type", "world", "region/r.0.0.mca");
}

TEST_F(SaveCommands, TheCapsBaseIsThePointWhileABedrockGameRewritesADatabaseFile) {
  cap_while_the_game_rewrites(Edition::bedrock, "Server started.", "worlds/Bedrock level", "db/000005.ldb");
}

// A console that takes every command and never prints a line.
class SilentConsole final : public backup::ConsoleCommands {
 public:
  std::vector<std::string> sent;

  core::Task<core::Status> send_command(std::string line) override {
    sent.push_back(std::move(line));
    co_return core::success();
  }
  std::unique_ptr<backup::ConsoleSubscription> subscribe_console() override {
    struct Quiet final : backup::ConsoleSubscription {
      core::Task<backup::ConsoleRead> next_line(std::chrono::milliseconds timeout) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return backup::ConsoleRead{backup::ConsoleRead::Outcome::timed_out, {}};
      }
    };
    return std::make_unique<Quiet>();
  }
};

TEST(SaveWait, AServerThatNeverReportsItsSaveDelaysTheArchiveByFiveSeconds) {
  core::Runtime runtime{2};
  backup::testing::TempDir dir;
  write_file(dir / "world/level.dat", "x");
  SilentConsole console;
  backup::ServerGuards guards;
  backup::BackupRunContext context;
  context.server_id = "0b4c2f6e-2f58-4c4b-9d7c-3d2f4f2b8a10";
  context.console = &console;
  const backup::BackupTarget target{dir.path(), backup::BackupEdition::java, true, 10};
  using RunResult = core::Result<std::optional<backup::CreatedArchive>>;

  const auto began = std::chrono::steady_clock::now();
  const auto made = *runtime.block_on([&]() -> core::Task<std::optional<RunResult>> {
    auto lock = co_await guards.acquire(context.server_id, backup::GuardHolder::scheduled_backup);
    co_return co_await backup::run_backup(target, context, lock);
  }());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(made && made->has_value()) << "the archive is written after the wait runs out";
  EXPECT_GE(took, backup::kSaveWait);
  EXPECT_LT(took, backup::kSaveWait + 5s);
  EXPECT_EQ(console.sent, (std::vector<std::string>{"save-off", "save-all flush", "save-on"}));
}

// A scheduled run that fails leaves a debug event with the failure in `err`.
TEST(ScheduledBackups, AFailedRunIsLoggedWithItsErrorInErr) {
  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=debug");
  logging.color = false;
  log::install(logging);
  core::Runtime runtime{2};
  test::TempDir temp;
  ManagerServices services;
  services.provisioning = std::make_shared<testing::FakeProvisioning>();
  services.notices = std::make_shared<testing::RecordingNotices>();
  services.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
  auto clock = std::make_shared<core::ManualClock>();
  ManagerOptions options;
  options.clock = clock;
  auto manager = testing::make_manager(runtime, temp.path(), services, options);
  auto server = testing::make_server(temp.path(), "No world yet");
  server.config.backup_enabled = true;
  run(runtime, manager->upsert(server));

  ::testing::internal::CaptureStdout();
  boost::asio::co_spawn(runtime.executor(), scheduled_backup_loop(manager, server.id, 30s), boost::asio::detached);
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  clock->advance(30s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s)) << "the run ended and the loop waits again";
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("scheduled backup skipped id=" + server.id.to_string() +
                        " err=nothing to back up yet — no world directory"),
            std::string::npos)
      << logged;
  manager.reset();
}

}  // namespace
}  // namespace hq::server
