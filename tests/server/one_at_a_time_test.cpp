// One thing at a time on a server, driven with the stand-in: a start waits
// for the work that holds the server's guard and plays the world that work
// answered for; a stop during a start cancels it; starts during a restart or
// a forced stop never run a second game; a crash's restart gives way to what
// the owner did meanwhile; and a save typed while the world is read waits.

#include "fakes.hpp"
#include "manager_fixture.hpp"
#include "server/backup/backup_run.hpp"
#include "server/files/world_archive.hpp"

#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::OnePart;
using testing::read_file;
using testing::run;
using testing::wait_for_line;

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// The games running in `dir`: children of this program whose working folder
// it is (a game killed but not yet reaped is no longer one).
int games_in(const fs::path& dir) {
  int games = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "cwd", error) == dir && !error) ++games;
  }
  return games;
}

// Counts the games in a folder from /proc, as often as it can, until it goes.
class GameCount {
 public:
  explicit GameCount(fs::path dir) : dir_(fs::canonical(dir)), watcher_([this] { watch(); }) {}
  ~GameCount() {
    done_ = true;
    watcher_.join();
  }
  int most() const { return most_; }

 private:
  void watch() {
    while (!done_) {
      most_ = std::max(most_.load(), games_in(dir_));
      std::this_thread::sleep_for(1ms);
    }
  }
  fs::path dir_;
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  std::thread watcher_;
};

// What the program writes to its standard output while this lives, for a
// test to wait for a line of its log; shown on the output once it ends, with
// whatever a failing check wrote meanwhile.
class LogLines {
 public:
  explicit LogLines(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~LogLines() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fputs(read_file(file_).c_str(), stdout);
  }
  bool holds(std::string_view text) const { return read_file(file_).find(text) != std::string::npos; }

 private:
  fs::path file_;
  int saved_ = -1;
};

core::Task<core::Status> import_from(ServerManager& manager, ServerId id, std::shared_ptr<OnePart> parts) {
  co_return co_await manager.import_world(id, *parts);
}

core::Task<core::Status> restore_all(ServerManager& manager, ServerId id) {
  auto restored = co_await manager.restore_backup(id, std::nullopt);
  if (!restored) co_return restored.error();
  co_return core::success();
}

class OneAtATime : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.services.provisioning = provisioning_;
    state_.services.crash_handler = crashes_;
  }
  void TearDown() override {
    provisioning_->let_go();
    if (!manager_) return;
    for (const auto& server : run(runtime_, manager_->list())) (void)run(runtime_, manager_->stop(server.id));
  }

  ServerManager& manager() {
    if (!manager_) manager_ = testing::make_manager(runtime_, temp_.path() / "servers", state_.services, options_);
    return *manager_;
  }

  // A registered Java server whose stand-in reads world/level.dat at its
  // start and writes it back at its stop, as the game does.
  ServerInstance add_server(const std::function<void(ServerInstance&)>& change = {}) {
    auto server = testing::make_server(temp_.path() / "servers", "Stand-in");
    if (change) change(server);
    testing::prepare_standin_folder(server);
    put_file(server.dir / "standin-keeps-level", "");
    run(runtime_, manager().upsert(server));
    return server;
  }

  ServerStatus status(ServerId id) { return run(runtime_, manager().get(id))->status; }

  template <class T>
  std::future<std::optional<T>> later(core::Task<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), testing::wrapped(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  static T answer(std::future<std::optional<T>>& future, std::chrono::seconds limit = 60s) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no answer in time");
    return std::move(*future.get());
  }
  template <class T>
  static bool answered(std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
  }

  // Whether someone holds the server's guard (taken and given back at once
  // when nobody does).
  bool guard_held(ServerId id) {
    return !manager().guards().try_acquire(id.to_string(), backup::GuardHolder::world_import).has_value();
  }
  // The server's guard, held by the test as an import holds it.
  std::optional<backup::ServerLock> hold_guard(ServerId id) {
    return run(runtime_, manager().guards().acquire(id.to_string(), backup::GuardHolder::world_import));
  }

  // Starts the server and waits for the game to be ready.
  ConsoleReceiver start_game(ServerId id) {
    auto rx = run(runtime_, manager().start(id));
    if (!rx) throw std::runtime_error(rx.error().message);
    if (!run(runtime_, wait_for_line(*rx, "For help, type"))) throw std::runtime_error("the game never got ready");
    return std::move(*rx);
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<testing::HeldStarts> provisioning_ = std::make_shared<testing::HeldStarts>();
  std::shared_ptr<testing::RecordingCrashHandler> crashes_ = std::make_shared<testing::RecordingCrashHandler>();
  AppStateOptions state_ = testing::standin_state_options(temp_.path() / "servers");
  ManagerOptions& options_ = state_.manager;
  std::shared_ptr<ServerManager> manager_;
};

// With backups off the start takes no backup, and still waits for whoever
// holds the server's guard.
TEST_F(OneAtATime, AStartWaitsForTheServersGuardWhateverTheBackupsSay) {
  const auto server = add_server();
  std::optional<backup::ServerLock> guard = hold_guard(server.id);
  auto starting = later(manager().start(server.id));
  ASSERT_TRUE(eventually([&] { return status(server.id) == ServerStatus::starting; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(starting));
  EXPECT_FALSE(manager().is_running_now(server.id)) << "no game while the guard is held";
  guard.reset();
  const auto started = answer(starting);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_TRUE(manager().is_running_now(server.id));
}

// A start asked while an import, a restore or a world deletion works (with
// backups off) plays the world that work answered for, and the game's own
// save at its stop keeps it.
TEST_F(OneAtATime, WhatAnImportRestoreOrDeletionAnswersIsTheWorldTheGamePlays) {
  // A world of many files, so that the work takes a while.
  const auto lay_out = [](const fs::path& dir, const std::string& level, int files) {
    put_file(dir / "world/level.dat", level);
    for (int i = 0; i < files; ++i) {
      put_file(dir / ("world/region/r." + std::to_string(i) + ".mca"),
                 random_bytes(16 << 10, static_cast<unsigned>(i)));
    }
  };
  struct Case {
    const char* what;
    // Lays out what the work needs and gives the work.
    std::function<std::function<core::Task<core::Status>()>(const ServerInstance&)> prepare;
    std::optional<std::string> level;  // the world's level.dat once the game has stopped
  };
  const std::vector<Case> cases = {
      {"import",
       [&](const ServerInstance& server) -> std::function<core::Task<core::Status>()> {
         const fs::path elsewhere = temp_.path() / "exported";
         lay_out(elsewhere, "imported", 400);
         auto exported = files::write_world_export(elsewhere, backup::BackupEdition::java, backup::Clock::now());
         std::string bytes(exported->size, '\0');
         EXPECT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         lay_out(server.dir, "played before", 0);
         auto parts = std::make_shared<OnePart>(std::move(bytes));
         return [this, id = server.id, parts] { return import_from(manager(), id, parts); };
       },
       std::string("imported")},
      {"restore of a chain",
       [&](const ServerInstance& server) -> std::function<core::Task<core::Status>()> {
         auto backed_up = server;
         backed_up.config.backup_enabled = true;
         run(runtime_, manager().upsert(backed_up));
         lay_out(server.dir, "backed up", 400);
         EXPECT_TRUE(run(runtime_, manager().run_backup(server.id, backup::GuardHolder::scheduled_backup)));
         put_file(server.dir / "world/region/r.0.mca", "changed since");
         EXPECT_TRUE(run(runtime_, manager().run_backup(server.id, backup::GuardHolder::scheduled_backup)));
         run(runtime_, manager().upsert(server));  // backups off again
         put_file(server.dir / "world/level.dat", "played before");
         return [this, id = server.id] { return restore_all(manager(), id); };
       },
       std::string("backed up")},
      {"world deletion",
       [&](const ServerInstance& server) -> std::function<core::Task<core::Status>()> {
         lay_out(server.dir, "played before", 0);
         for (int i = 0; i < 4000; ++i) put_file(server.dir / ("world/data/d" + std::to_string(i)), "d");
         return [this, id = server.id] { return manager().delete_world(id); };
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server();
    auto work = c.prepare(server);
    auto working = later(work());
    ASSERT_TRUE(eventually([&] { return guard_held(server.id) || answered(working); }));
    auto started = run(runtime_, manager().start(server.id));
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(answered(working)) << "the start waited for the work";
    const core::Status done = answer(working);
    ASSERT_TRUE(done.ok()) << done.error().message;
    auto rx = std::move(started).value();
    ASSERT_TRUE(run(runtime_, wait_for_line(rx, "For help, type")));
    ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
    const fs::path level = server.dir / "world/level.dat";
    if (c.level) {
      EXPECT_EQ(read_file(level), *c.level);
    } else {
      EXPECT_FALSE(fs::exists(level));
    }
  }
}

// A stop that comes while a start waits or prepares cancels it: the start
// says so, the stop is done, and no game runs.
TEST_F(OneAtATime, AStopDuringAStartCancelsIt) {
  struct Case {
    const char* what;
    bool backups;
    bool at_guard;  // else the start is held in its Java preparation
  };
  const std::vector<Case> cases = {
      {"waiting on its pre-start backup", true, true},
      {"waiting for the guard, backups off", false, true},
      {"preparing Java", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server([&c](ServerInstance& s) { s.config.backup_enabled = c.backups; });
    put_file(server.dir / "world/level.dat", "level");
    std::optional<backup::ServerLock> guard;
    if (c.at_guard) {
      guard = hold_guard(server.id);
    } else {
      provisioning_->hold();
    }
    auto starting = later(manager().start(server.id));
    if (c.at_guard) {
      ASSERT_TRUE(eventually([&] { return status(server.id) == ServerStatus::starting; }));
    } else {
      ASSERT_TRUE(provisioning_->wait_until_held());
    }
    auto stopping = later(manager().stop(server.id));
    ASSERT_TRUE(eventually([&] { return status(server.id) == ServerStatus::stopping; }));
    guard.reset();
    provisioning_->let_go();

    const auto started = answer(starting);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "the start was cancelled by a stop");
    const core::Status stopped = answer(stopping);
    EXPECT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(status(server.id), ServerStatus::offline);
    EXPECT_FALSE(manager().is_running_now(server.id));
    EXPECT_EQ(games_in(fs::canonical(server.dir)), 0);
    // Nothing of it stays in the way of the next start.
    start_game(server.id);
    ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
  }
}

// A start while a stop must end the game by force waits for that end, then
// starts a game of its own; never two at once.
TEST_F(OneAtATime, AStartDuringAForcedStopStartsOnceTheStopHasEnded) {
  options_.stop_checks = 10;
  const auto server = add_server();
  auto rx = start_game(server.id);
  const auto first = *run(runtime_, manager().processes().pid_of(server.id));
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin hang")).ok());
  const auto input = run(runtime_, manager().processes().console_input(server.id));
  const GameCount games(server.dir);
  auto stopping = later(manager().stop(server.id));
  ASSERT_TRUE(eventually([&] { return input->stop_written(); }));
  auto starting = later(manager().start(server.id));

  const auto started = answer(starting);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_TRUE(answer(stopping).ok());
  const auto second = run(runtime_, manager().processes().pid_of(server.id));
  ASSERT_TRUE(second) << "the start started a game";
  EXPECT_NE(*second, first);
  EXPECT_EQ(games.most(), 1);
}

// A start of a server whose deletion comes while it prepares says what
// happened.
TEST_F(OneAtATime, AStartOfAServerDeletedMeanwhileAnswersNoSuchServer) {
  const auto server = add_server();
  provisioning_->hold();
  auto starting = later(manager().start(server.id));
  ASSERT_TRUE(provisioning_->wait_until_held());
  auto removing = later(manager().remove(server.id));
  EXPECT_TRUE(eventually([&] { return status(server.id) == ServerStatus::stopping; }));
  provisioning_->let_go();

  const auto started = answer(starting);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "no such server");
  const core::Status removed = answer(removing);
  EXPECT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(run(runtime_, manager().get(server.id)));
  EXPECT_FALSE(fs::exists(server.dir));
}

// Starts pressed every 30 ms while the server restarts: one game at a time,
// and the server ends online.
TEST_F(OneAtATime, FiftyStartsDuringARestartRunOneGameAtATime) {
  const auto server = add_server();
  auto rx = start_game(server.id);
  int most = 0;
  {
    const GameCount games(server.dir);
    auto restarting = later(manager().restart(server.id));
    std::vector<std::future<std::optional<core::Result<ConsoleReceiver>>>> starts;
    for (int i = 0; i < 50; ++i) {
      starts.push_back(later(manager().start(server.id)));
      std::this_thread::sleep_for(30ms);
    }
    const core::Status restarted = answer(restarting);
    ASSERT_TRUE(restarted.ok()) << restarted.error().message;
    for (auto& start : starts) {
      const auto started = answer(start);
      if (!started) {
        EXPECT_EQ(started.error().message, "server is already starting or running");
      }
    }
    most = games.most();
  }
  EXPECT_EQ(most, 1) << "two games at once";
  EXPECT_EQ(status(server.id), ServerStatus::online);
  EXPECT_EQ(games_in(fs::canonical(server.dir)), 1);
}

// A stop typed in the console is the owner's stop, as the Stop button's is:
// the game's end is no crash, so nothing restarts it, and a start asked
// right after it waits for that end and starts a game of its own.
TEST_F(OneAtATime, AStopTypedInTheConsoleIsTheOwnersStop) {
  const auto notices = std::dynamic_pointer_cast<testing::RecordingNotices>(state_.services.notices);
  const auto server = add_server([](ServerInstance& s) {
    s.config.auto_restart_on_crash = true;
    s.config.discord_webhook_url = "http://127.0.0.1:9/hook";
  });
  start_game(server.id);
  ASSERT_TRUE(run(runtime_, manager().send_typed_command(server.id, "stop")).ok());
  ASSERT_TRUE(eventually([&] { return notices->offline_count() == 1 || crashes_->crashes > 0; }));
  EXPECT_EQ(crashes_->crashes, 0) << "the typed stop was taken for a crash";
  EXPECT_EQ(notices->offline_count(), 1u);

  start_game(server.id);
  const auto first = *run(runtime_, manager().processes().pid_of(server.id));
  ASSERT_TRUE(run(runtime_, manager().send_typed_command(server.id, "/stop")).ok());
  const auto started = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto second = run(runtime_, manager().processes().pid_of(server.id));
  ASSERT_TRUE(second) << "the start answered with the stopping game's console";
  EXPECT_NE(*second, first);
  EXPECT_EQ(crashes_->crashes, 0);
}

// A second stop while the game obeys the first waits for the same end, also
// once the game has gone and reads its input no more.
TEST_F(OneAtATime, ASecondStopWaitsForTheEndOfTheFirst) {
  options_.watch_period = 2s;  // the game's end is seen a while after it
  const auto server = add_server();
  start_game(server.id);
  const fs::path dir = fs::canonical(server.dir);
  auto first = later(manager().stop(server.id));
  ASSERT_TRUE(eventually([&] { return games_in(dir) == 0; }));
  const core::Status second = run(runtime_, manager().stop(server.id));
  EXPECT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(answer(first).ok());
  EXPECT_EQ(status(server.id), ServerStatus::offline);
}

// A stop or a deletion asked while the server restarts has the last word:
// the restart starts nothing and says why, and a start asked after such a
// stop is the owner's own.
TEST_F(OneAtATime, AStopOrADeletionDuringARestartHasTheLastWord) {
  struct Case {
    const char* what;
    bool deletion;
    const char* restart_answer;
    bool then_start = false;
  };
  const std::vector<Case> cases = {
      {"a stop", false, "the start was cancelled by a stop"},
      {"a deletion", true, "no such server"},
      {"a stop, then a start", false, "the start was cancelled by a stop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server();
    start_game(server.id);
    const fs::path dir = fs::canonical(server.dir);
    // The restart's "stop" waits in the game's input for two seconds.
    ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin deaf 2000")).ok());
    const auto input = run(runtime_, manager().processes().console_input(server.id));
    auto restarting = later(manager().restart(server.id));
    ASSERT_TRUE(eventually([&] { return input->stop_written(); }));
    if (c.then_start) {
      const std::uint64_t counted = manager().processes().calls(server.id) + 1;
      auto stopping = later(manager().stop(server.id));
      ASSERT_TRUE(eventually([&] { return manager().processes().calls(server.id) == counted; }));
      const auto started = run(runtime_, manager().start(server.id));
      ASSERT_TRUE(started.ok()) << started.error().message;
      EXPECT_TRUE(answer(stopping).ok());
      const core::Status restarted = answer(restarting);
      ASSERT_FALSE(restarted.ok()) << "the restart started the server too";
      EXPECT_EQ(restarted.error().message, c.restart_answer);
      EXPECT_TRUE(manager().is_running_now(server.id));
      EXPECT_EQ(games_in(dir), 1);
      continue;
    }
    const core::Status done = run(runtime_, c.deletion ? manager().remove(server.id) : manager().stop(server.id));
    EXPECT_TRUE(done.ok()) << done.error().message;
    const core::Status restarted = answer(restarting);
    ASSERT_FALSE(restarted.ok()) << "the restart started the server again";
    EXPECT_EQ(restarted.error().message, c.restart_answer);
    EXPECT_FALSE(manager().is_running_now(server.id));
    if (!c.deletion) {
      EXPECT_EQ(status(server.id), ServerStatus::offline);
      EXPECT_EQ(games_in(dir), 0);
    }
  }
}

// After a crash the automatic restart waits its delay; what the owner did
// meanwhile wins.
TEST_F(OneAtATime, ACrashsRestartGivesWayToWhatTheOwnerDidMeanwhile) {
  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=info");
  logging.color = false;
  log::install(logging);
  auto clock = std::make_shared<core::ManualClock>();
  options_.clock = clock;
  options_.watch_period = 2s;
  // Moves the manual clock a second at a time until `condition` holds.
  auto advance_until = [&](auto condition) {
    return eventually(
        [&] {
          if (condition()) return true;
          clock->advance(1s);
          std::this_thread::sleep_for(20ms);
          return condition();
        },
        30s);
  };
  struct Case {
    const char* what;
    std::function<void(ServerId)> meanwhile;
    const char* logged;  // none: the server is started again
  };
  const std::vector<Case> cases = {
      {"started and stopped within the delay",
       [&](ServerId id) {
         start_game(id);
         auto stopping = later(manager().stop(id));
         ASSERT_TRUE(advance_until([&] { return answered(stopping); }));
         EXPECT_TRUE(answer(stopping).ok());
       },
       "the automatic restart after the crash was not made: the server was started, stopped, restarted or deleted "
       "meanwhile"},
      {"auto-restart turned off within the delay",
       [&](ServerId id) {
         ServerConfigPatch patch;
         patch.auto_restart_on_crash = false;
         EXPECT_TRUE(run(runtime_, manager().update_settings(id, patch)));
       },
       "the automatic restart after the crash was not made: auto-restart was turned off"},
      {"nothing else", [](ServerId) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server([](ServerInstance& s) { s.config.auto_restart_on_crash = true; });
    const int crashes = crashes_->crashes;
    start_game(server.id);
    const LogLines log(temp_.path() / "log");
    ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin crash 3")).ok());
    ASSERT_TRUE(advance_until([&] { return crashes_->crashes == crashes + 1; }));
    c.meanwhile(server.id);
    if (c.logged == nullptr) {
      EXPECT_TRUE(advance_until([&] { return manager().is_running_now(server.id); })) << "restarted";
      auto stopping = later(manager().stop(server.id));
      ASSERT_TRUE(advance_until([&] { return answered(stopping); }));
      continue;
    }
    EXPECT_TRUE(advance_until([&] { return log.holds(std::string(c.logged) + " id=" + server.id.to_string()); }));
    EXPECT_FALSE(manager().is_running_now(server.id));
    EXPECT_EQ(status(server.id), ServerStatus::offline);
  }
}

// A save typed in the console while a backup or an export reads the world
// is refused, by what each edition's game saves at.
TEST_F(OneAtATime, SavesTypedWhileTheWorldIsReadAreRefusedByEdition) {
  constexpr std::string_view kRefused =
      "a backup or a world export of this server is under way; try again once it has finished";
  struct Case {
    Edition edition;
    const char* command;
    bool refused;
    Loader loader = Loader::vanilla;
  };
  const std::vector<Case> cases = {
      {Edition::java, "save-all", true},        {Edition::java, "save-all flush", true},
      {Edition::java, "/save-all", true},       {Edition::java, " save-on", true},
      {Edition::java, "stop", true},            {Edition::java, "/stop now", true},
      {Edition::javageyser, "stop", true},      {Edition::javageyser, "save-all", true},
      {Edition::java, "save-off", false},       {Edition::java, "save-allx", false},
      {Edition::java, "stopwatch", false},      {Edition::java, "say stop", false},
      {Edition::java, "save hold", false},      {Edition::bedrock, "stop", true},
      {Edition::bedrock, "save hold", true},    {Edition::bedrock, "/save resume", true},
      {Edition::bedrock, "save  resume now", true}, {Edition::bedrock, "save query", false},
      {Edition::bedrock, "save-all", false},    {Edition::bedrock, "say save hold", false},
      // Paper reads the first word in any case, and as "minecraft:" or
      // "restart" too; vanilla takes such words for unknown commands.
      {Edition::java, "Save-All", false},       {Edition::java, "restart", false},
      {Edition::java, "Save-All", true, Loader::paper},
      {Edition::java, "minecraft:save-all flush", true, Loader::paper},
      {Edition::java, "MINECRAFT:SAVE-ON", true, Loader::paper},
      {Edition::java, "/Stop", true, Loader::paper},
      {Edition::java, "restart", true, Loader::paper},
      {Edition::java, "minecraft:save-off", false, Loader::paper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.edition)) + "/" + std::to_string(static_cast<int>(c.loader)) + ": " +
                 c.command);
    auto server = testing::make_server(temp_.path() / "servers", "Read", c.edition);
    server.config.loader = c.loader;
    run(runtime_, manager().upsert(server));
    {
      auto reading = manager().world_readers().begin(server.id.to_string(), backup::WorldReaders::Kind::world_export);
      ASSERT_TRUE(reading);
      const auto sent = run(runtime_, manager().send_typed_command(server.id, c.command));
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().message, c.refused ? kRefused : "server is not running");
    }
    const auto after = run(runtime_, manager().send_typed_command(server.id, c.command));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "server is not running") << "once the reading has ended";
  }
}

}  // namespace
}  // namespace hq::server
