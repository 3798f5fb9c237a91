// A game that saves while its world is read: the stand-in rewrites a region
// file in place at every save (save-all, and the stop, whether saving is off
// or not, as the game does), and a test can hold its save-all before it
// answers. A stop, or a save typed in the console, during a backup or a world
// export must never leave a point or a download that mixes two saves.

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_run.hpp"
#include "server/files/world_archive.hpp"

#include "backup/backup_test_util.hpp"
#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include "core/log.hpp"
#include "core/reserved_names.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup::testing::read_file;
using backup::testing::write_file;
using backup::testing::zip_entries;
using testing::eventually;
using testing::run;
using testing::wait_for_line;

constexpr const char* kRegion = "world/region/r.0.0.mca";
constexpr std::string_view kWorldBeingRead =
    "a backup or a world export of this server is under way; try again once it has finished";

class SavesWhileRead : public ::testing::Test {
 protected:
  SavesWhileRead() {
    auto options = testing::standin_state_options(temp_.path());
    options.manager.min_backup_period = 1s;  // the servers' own interval still rules
    manager_ = testing::make_manager(runtime_, temp_.path(), options.services, options.manager);

    // A Java server with backups on whose world holds a region file that
    // every save of the game rewrites, read after a file that takes the
    // archive a moment.
    server_ = testing::make_server(temp_.path(), "Saves");
    server_.config.backup_enabled = true;
    testing::prepare_standin_folder(server_);
    write_file(server_.dir / "world/level.dat", "level");
    write_file(server_.dir / "world/data/filler.dat", backup::testing::random_bytes(4 << 20, 7));
    write_file(server_.dir / kRegion, backup::testing::random_bytes(1 << 20, 8));
    write_file(server_.dir / "standin-saves-region", kRegion);
    saved_ = read_file(server_.dir / kRegion);
    inverted_ = saved_;
    for (char& byte : inverted_) byte = static_cast<char>(~byte);
    run(runtime_, manager_->upsert(server_));
  }
  ~SavesWhileRead() override { (void)run(runtime_, manager_->stop(server_.id)); }

  ConsoleReceiver start() {
    auto rx = run(runtime_, manager_->start(server_.id));
    if (!rx) throw std::runtime_error(rx.error().message);
    if (!run(runtime_, wait_for_line(*rx, "For help, type"))) throw std::runtime_error("the stand-in never got ready");
    return std::move(*rx);
  }

  // The game's next save-all answers only once let go.
  void hold_the_save() { write_file(server_.dir / "standin-hold-save", ""); }
  void let_the_save_go() { fs::remove(server_.dir / "standin-hold-save"); }

  template <class T>
  std::future<std::optional<T>> later(core::Task<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), testing::wrapped(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  static T answer(std::future<std::optional<T>>& future) {
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer within a minute");
    return std::move(*future.get());
  }

  ServerStatus status() { return run(runtime_, manager_->get(server_.id))->status; }

  // The region file as one save of the game left it (each save inverts it).
  ::testing::AssertionResult one_save(const std::string& bytes) const {
    if (bytes == saved_ || bytes == inverted_) return ::testing::AssertionSuccess();
    const std::string& begun = !bytes.empty() && bytes[0] == saved_[0] ? saved_ : inverted_;
    const auto differs = std::mismatch(bytes.begin(), bytes.end(), begun.begin(), begun.end()).first;
    return ::testing::AssertionFailure() << "the region file is not one save: it leaves the save it begins with at "
                                         << "byte " << (differs - bytes.begin()) << " of " << bytes.size();
  }

  // The region file of each listed point that holds it.
  std::vector<std::string> regions_of_points() {
    std::vector<std::string> regions;
    const auto listed = backup::list_backups(server_.dir);
    if (!listed) return regions;
    for (const auto& point : *listed) {
      for (auto& [name, bytes] : zip_entries(point.path)) {
        if (name == kRegion) regions.push_back(std::move(bytes));
      }
    }
    return regions;
  }

  std::size_t points() { return backup::list_backups(server_.dir)->size(); }

  // The names of the program's working files left in `dir`.
  static std::vector<std::string> working_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (core::reserved::is_reserved(entry.path().filename().string())) names.push_back(entry.path().filename());
    }
    return names;
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<ServerManager> manager_;
  ServerInstance server_;
  std::string saved_;
  std::string inverted_;
};

// A stop while a scheduled backup holds the game's saves: the backup is
// dropped (its part file gone, nothing listed), the game saves at its stop
// only once the backup has let go, and the on-stop backup takes its place.
TEST_F(SavesWhileRead, AStopDuringAScheduledBackupDropsItAndEveryPointHoldsOneSave) {
  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=info");
  logging.color = false;
  log::install(logging);
  auto rx = start();
  ASSERT_EQ(points(), 1u) << "the pre-start backup";

  hold_the_save();
  auto backup = later(manager_->run_backup(server_.id, backup::GuardHolder::scheduled_backup));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save")));
  ::testing::internal::CaptureStdout();
  auto stopping = later(manager_->stop(server_.id));
  ASSERT_TRUE(eventually([&] { return status() == ServerStatus::stopping; }));
  let_the_save_go();

  const auto made = answer(backup);
  EXPECT_FALSE(made.ok()) << "the backup under way is dropped";
  EXPECT_TRUE(answer(stopping).ok());
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("the scheduled backup was dropped: the server was stopped while it read the world; the "
                        "on-stop backup takes its place id=" +
                        server_.id.to_string()),
            std::string::npos)
      << logged;
  EXPECT_EQ(points(), 2u) << "the pre-start and the on-stop backup";
  const auto regions = regions_of_points();
  ASSERT_FALSE(regions.empty());
  for (const auto& region : regions) EXPECT_TRUE(one_save(region));
  EXPECT_EQ(regions.back(), read_file(server_.dir / kRegion)) << "the on-stop backup holds the world the game left";
  EXPECT_TRUE(working_files(server_.dir / "backups").empty());
  EXPECT_EQ(status(), ServerStatus::offline);
}

// A chat line that reads like the game's answer to its save, as any player
// can send, does not end the backup's wait for that save: the point holds
// the world as the save left it.
TEST_F(SavesWhileRead, AChatLineLikeTheGamesAnswerDoesNotEndTheWaitForTheSave) {
  auto rx = start();
  hold_the_save();
  // The line comes once the backup has asked for the save, before the game
  // has made it.
  ASSERT_TRUE(run(runtime_, manager_->send_command(server_.id, "standin deaf 1000")).ok());
  ASSERT_TRUE(run(runtime_, manager_->send_command(server_.id, "say Saved the game")).ok());
  auto backup = later(manager_->run_backup(server_.id, backup::GuardHolder::scheduled_backup));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save")));
  let_the_save_go();

  const auto made = answer(backup);
  ASSERT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
  std::optional<std::string> region;
  for (auto& [name, bytes] : zip_entries((*made)->entry.path)) {
    if (name == kRegion) region = std::move(bytes);
  }
  ASSERT_TRUE(region);
  EXPECT_TRUE(one_save(*region));
  EXPECT_EQ(*region, inverted_) << "the backup read the world before the game's save";
}

// A game that goes while its scheduled backup waits for its save: the run
// ends its backup, which makes nothing and says it was dropped.
TEST_F(SavesWhileRead, AGameThatGoesWhileItsScheduledBackupWaitsDropsTheBackupAndSaysSo) {
  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=info");
  logging.color = false;
  log::install(logging);
  server_.config.backup_interval_secs = 1;
  run(runtime_, manager_->upsert(server_));
  auto rx = start();
  ASSERT_EQ(points(), 1u) << "the pre-start backup";
  hold_the_save();
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save"))) << "the scheduled backup began";
  ASSERT_TRUE(manager_->world_readers().reading(server_.id.to_string()));
  const auto pid = run(runtime_, manager_->processes().pid_of(server_.id));
  ASSERT_TRUE(pid);
  ::testing::internal::CaptureStdout();
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  const bool ended = eventually([&] { return !manager_->world_readers().reading(server_.id.to_string()); });
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "the backup still reads the world";
  EXPECT_NE(logged.find("the scheduled backup was dropped: the server was stopped while it read the world; the "
                        "on-stop backup takes its place id=" +
                        server_.id.to_string()),
            std::string::npos)
      << logged;
  EXPECT_EQ(points(), 1u);
  EXPECT_TRUE(working_files(server_.dir / "backups").empty());
}

// What a typed save would write while a backup reads the world waits: the
// owner is told to try again, and the backup's own commands go through.
TEST_F(SavesWhileRead, SavesTypedDuringABackupAreRefusedAndTheBackupsOwnAreSent) {
  auto rx = start();
  hold_the_save();
  auto backup = later(manager_->run_backup(server_.id, backup::GuardHolder::scheduled_backup));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save")));
  for (const char* typed : {"save-all flush", "/stop", "save-on"}) {
    SCOPED_TRACE(typed);
    const auto sent = run(runtime_, manager_->send_typed_command(server_.id, typed));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, kWorldBeingRead);
  }
  EXPECT_TRUE(run(runtime_, manager_->send_typed_command(server_.id, "say still here")).ok());
  let_the_save_go();

  const auto made = answer(backup);
  ASSERT_TRUE(made.ok() && made->has_value()) << (made ? "nothing made" : made.error().message);
  EXPECT_TRUE(one_save(regions_of_points().back()));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "[Server] still here")));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "Automatic saving is now enabled")));
  EXPECT_TRUE(manager_->is_running_now(server_.id));
  EXPECT_TRUE(run(runtime_, manager_->send_typed_command(server_.id, "save-all")).ok()) << "once the backup is done";
}

// A stop during an export waits for it: the download holds one save.
TEST_F(SavesWhileRead, AStopDuringAnExportLeavesTheDownloadOneSave) {
  auto rx = start();
  hold_the_save();
  auto exporting = later(manager_->export_world(server_.id));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save")));
  auto stopping = later(manager_->stop(server_.id));
  ASSERT_TRUE(eventually([&] { return status() == ServerStatus::stopping; }));
  let_the_save_go();

  auto exported = answer(exporting);
  ASSERT_TRUE(exported.ok()) << exported.error().message;
  std::string bytes(exported->size, '\0');
  ASSERT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const fs::path download = temp_.path() / "download.zip";
  write_file(download, bytes);
  std::optional<std::string> region;
  for (auto& [name, content] : zip_entries(download)) {
    if (name == kRegion) region = std::move(content);
  }
  ASSERT_TRUE(region);
  EXPECT_TRUE(one_save(*region));
  EXPECT_TRUE(answer(stopping).ok());
  EXPECT_EQ(status(), ServerStatus::offline);
}

// An export that outlasts the stop's wait is cut off, and the stop goes on.
TEST_F(SavesWhileRead, AnExportLongerThanTheStopsWaitIsCutOff) {
  auto rx = start();
  hold_the_save();
  auto exporting = later(manager_->export_world(server_.id));
  ASSERT_TRUE(run(runtime_, wait_for_line(rx, "standin: holding the save")));
  const auto input = run(runtime_, manager_->processes().console_input(server_.id));
  ASSERT_TRUE(input);
  auto stopping = later(manager_->stop(server_.id));
  // The stop writes "stop" once its wait is over and the export cut off.
  ASSERT_TRUE(eventually([&] { return input->stop_written(); }, 30s));
  let_the_save_go();

  const auto exported = answer(exporting);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message, "the world export was cut off because the server was stopped; download it again");
  EXPECT_TRUE(answer(stopping).ok());
  EXPECT_EQ(status(), ServerStatus::offline);
  EXPECT_FALSE(manager_->is_running_now(server_.id));
  EXPECT_TRUE(working_files(server_.dir).empty());
  EXPECT_TRUE(one_save(read_file(server_.dir / kRegion)));
}

}  // namespace
}  // namespace hq::server
