// A running stand-in Java server that crashes, is killed or is stopped, watched
// by the manager with the product's crash handling: what reaches the events
// channel.

#include "ai/model_file.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_types.hpp"
#include "server/fakes.hpp"
#include "server/manager/real_services.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// An explainer that never has an answer and counts how often it was asked.
class NoExplanation final : public CrashExplainer {
 public:
  core::Task<std::optional<std::string>> explain(std::string /*excerpt*/, std::string /*cause*/) override {
    ++calls;
    co_return std::nullopt;
  }
  std::atomic<int> calls{0};
};

core::Task<bool> wait_for_line(ConsoleReceiver& rx, std::string text) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_lagged()) continue;
    if (!got) co_return false;
    if (got->find(text) != std::string::npos) co_return true;
  }
}

core::Task<std::uint32_t> pid_of(ServerManager& manager, ServerId id) {
  co_return (co_await manager.processes().pid_of(id)).value_or(0U);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last `count` lines of a text, joined by line feeds.
std::string tail_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  std::string joined;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// A text member of an event, or a marker that it is not text.
std::string text_of(const json::object& event, std::string_view key) {
  const auto* value = event.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string("<not text>");
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

class CrashStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The on-device model is looked for in a data folder that has none.
    ai::set_data_dir(temp_ / "data");
    services_ = real_services(temp_ / "data");
    services_.provisioning = std::make_shared<testing::FakeProvisioning>();
    services_.notices = notices_;
    services_.crash_explainer = explainer_;
    ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    manager_ = testing::make_manager(runtime_, temp_ / "servers", services_, options);
    events_.emplace(manager_->events().subscribe());
  }
  void TearDown() override {
    for (const auto& server : run(runtime_, manager_->list())) (void)run(runtime_, manager_->stop(server.id));
    ai::set_data_dir(std::nullopt);
  }

  // A started Java stand-in with a world to back up, past its start-up.
  ServerInstance start_server(const std::function<void(const ServerInstance&)>& prepare = {}) {
    auto server = testing::make_server(temp_ / "servers", "Crashy");
    server.config.discord_webhook_url = "http://127.0.0.1:9/hook";
    testing::prepare_standin_folder(server);
    if (prepare) prepare(server);
    fs::create_directories(server.dir / "world");
    std::ofstream(server.dir / "world" / "level.dat") << "level data";
    run(runtime_, manager_->upsert(server));
    auto rx = run(runtime_, manager_->start(server.id));
    EXPECT_TRUE(rx.ok()) << rx.error().message;
    if (rx.ok()) {
      EXPECT_TRUE(run(runtime_, wait_for_line(*rx, "For help, type")));
    }
    return server;
  }

  // The next event, parsed, after checking that its keys come sorted.
  json::object next_event() {
    auto got = run(runtime_, events_->recv(), 30s);
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    json::object event = json::parse(*got).as_object();
    std::vector<std::string> keys;
    for (const auto& member : event) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ai_generated", "emergency_backup", "exit_code", "log_excerpt",
                                              "probable_cause", "server_id", "server_name", "type"}));
    return event;
  }

  // The first archive of a server, named by the event, holds the world at the
  // crash; an emergency archive without entries beside it marks the crash.
  static void expect_emergency_archive(const json::object& event, const ServerInstance& server) {
    const auto archives = files_in(backup::backups_dir(server.dir));
    std::vector<std::string> zips;
    for (const auto& file : archives) {
      if (file.extension() == ".zip") zips.push_back(file.filename().string());
    }
    ASSERT_EQ(zips.size(), 2U) << json::serialize(event);
    EXPECT_NE(std::find(zips.begin(), zips.end(), text_of(event, "emergency_backup")), zips.end())
        << json::serialize(event);
  }

  // Nothing else arrives on the events channel once the watcher is through.
  void expect_no_more_events() {
    std::this_thread::sleep_for(300ms);
    auto more = events_->try_recv();
    EXPECT_TRUE(more.is_empty()) << (more ? *more : std::string("lagged or closed"));
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<testing::RecordingNotices> notices_ = std::make_shared<testing::RecordingNotices>();
  std::shared_ptr<NoExplanation> explainer_ = std::make_shared<NoExplanation>();
  ManagerServices services_;
  std::shared_ptr<ServerManager> manager_;
  std::optional<ConsoleReceiver> events_;
};

TEST_F(CrashStandin, CrashGivesOneEventWithTheCrashReportAndTheEmergencyArchive) {
  const auto server = start_server();
  ASSERT_TRUE(run(runtime_, manager_->send_command(server.id, "standin crash 3")).ok());

  const auto event = next_event();
  EXPECT_EQ(text_of(event, "type"), "crash");
  EXPECT_EQ(text_of(event, "server_id"), server.id.to_string());
  EXPECT_EQ(text_of(event, "server_name"), "Crashy");
  EXPECT_EQ(event.at("exit_code"), json::value(3));
  EXPECT_EQ(event.at("ai_generated"), json::value(false));
  const auto reports = files_in(server.dir / "crash-reports");
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(text_of(event, "log_excerpt"), read_file(reports.front()));
  EXPECT_EQ(text_of(event, "probable_cause"),
            "An unhandled exception crashed the main server tick loop — see the log excerpt for the stack trace.");
  expect_emergency_archive(event, server);

  expect_no_more_events();
  EXPECT_EQ(run(runtime_, manager_->get(server.id))->status, ServerStatus::offline);
  EXPECT_FALSE(manager_->is_running_now(server.id));
  EXPECT_EQ(notices_->offline_count(), 0U);  // a crash is not a requested stop
  EXPECT_EQ(explainer_->calls, 0);           // no model in the data folder

  // The restore to before the crash finds its point although the crash made
  // the server's first archive.
  std::ofstream(server.dir / "world" / "level.dat") << "changed after the crash";
  const auto applied = run(runtime_, manager_->restore_emergency_backup(server.id));
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(read_file(server.dir / "world" / "level.dat"), "level data");
}

TEST_F(CrashStandin, KilledProcessHasNoExitCodeAndTheSignalAsCause) {
  const auto server = start_server();
  const auto pid = run(runtime_, pid_of(*manager_, server.id));
  ASSERT_GT(pid, 0U);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  const auto event = next_event();
  EXPECT_EQ(text_of(event, "type"), "crash");
  EXPECT_TRUE(event.at("exit_code").is_null()) << json::serialize(event);
  EXPECT_FALSE(fs::exists(server.dir / "crash-reports"));
  const std::string excerpt = text_of(event, "log_excerpt");
  EXPECT_EQ(excerpt, tail_lines(read_file(server.dir / "logs" / "latest.log"), 120));
  EXPECT_NE(excerpt.find("For help, type"), std::string::npos);
  // Without an exit code and without telling text in the log the signal is the cause.
  EXPECT_THAT(text_of(event, "probable_cause"), ::testing::StartsWith("Killed by the system (signal 9, SIGKILL)"));
  expect_emergency_archive(event, server);
  expect_no_more_events();
}

// A crash with the world as the last archive left it still names a restore
// point, and restoring it brings that world back.
TEST_F(CrashStandin, CrashWithAnUnchangedWorldNamesARestorePoint) {
  const auto server = start_server();
  backup::BackupTarget target;
  target.dir = server.dir;
  const auto base = backup::create_backup_archive_now(target, false);
  ASSERT_TRUE(base.ok() && base->has_value()) << (base.ok() ? "no archive" : base.error().message);
  const auto pid = run(runtime_, pid_of(*manager_, server.id));
  ASSERT_GT(pid, 0U);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  const auto event = next_event();
  const std::string point = text_of(event, "emergency_backup");
  EXPECT_TRUE(fs::exists(backup::backups_dir(server.dir) / point)) << json::serialize(event);
  ASSERT_TRUE(eventually([&] { return !manager_->is_running_now(server.id); }));

  std::ofstream(server.dir / "world" / "level.dat") << "changed after the crash";
  const auto applied = run(runtime_, manager_->restore_emergency_backup(server.id));
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(read_file(server.dir / "world" / "level.dat"), "level data");
}

// A crash by a signal writes no report: one left by an earlier run is not its cause.
TEST_F(CrashStandin, SignalCrashIgnoresAnEarlierRunsReport) {
  const auto server = start_server([](const ServerInstance& prepared) {
    const fs::path report = prepared.dir / "crash-reports" / "crash-earlier.txt";
    fs::create_directories(report.parent_path());
    std::ofstream(report) << "java.lang.OutOfMemoryError: Java heap space\n";
    fs::last_write_time(report, fs::file_time_type::clock::now() - std::chrono::hours(1));
  });
  const auto pid = run(runtime_, pid_of(*manager_, server.id));
  ASSERT_GT(pid, 0U);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  const auto event = next_event();
  EXPECT_EQ(text_of(event, "log_excerpt"), tail_lines(read_file(server.dir / "logs" / "latest.log"), 120));
  EXPECT_THAT(text_of(event, "probable_cause"), ::testing::StartsWith("Killed by the system (signal 9, SIGKILL)"));
}

TEST_F(CrashStandin, RequestedStopGivesNoCrashEvent) {
  const auto server = start_server();
  ASSERT_TRUE(run(runtime_, manager_->stop(server.id)).ok());
  // The offline notice is the watcher's last step for a requested stop.
  ASSERT_TRUE(eventually([&] { return notices_->offline_count() == 1; }));
  expect_no_more_events();
  EXPECT_TRUE(files_in(backup::backups_dir(server.dir)).empty());  // no emergency archive either
}

}  // namespace
}  // namespace hq::server
