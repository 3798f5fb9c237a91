// The backup listing and the two restores through the real server, with a
// manager over a temporary folder and archives stamped at chosen times.

#include "web/routes_backups.hpp"

#include "server/backup/archive_store.hpp"
#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using server::testing::run;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::vector<fs::path> pre_restore_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("pre-restore-")) found.push_back(entry.path());
  }
  return found;
}

class BackupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    state_ = run(runtime_, server::AppState::create(std::move(options))).value();
    events_ = state_->manager()->events().subscribe();
    status_ = state_->status().subscribe();

    Router api;
    routes::add_backup_routes(api, state_);
    Router root;
    root.nest("/api", api);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<testing::TestServer>(root, access, std::nullopt);

    server_ = server::testing::make_server(temp_.path() / "servers", "Stand-in");
    fs::create_directories(server_.dir);
    fs::copy_file(HQ_STANDIN_JAR, server_.dir / "server.jar");
    std::ofstream(server_.dir / "server.properties") << "server-port=0\n";
    run(runtime_, state_->manager()->upsert(server_));
    path_ = "/" + server_.id.to_string() + "/backups";
  }
  void TearDown() override {
    (void)run(runtime_, state_->manager()->stop(server_.id));
    web_.reset();
  }

  // An archive of world/level.dat holding `level`, named as if taken at
  // `stamp` ("20240101-000100").
  void add_archive(server::backup::BackupKind kind, const std::string& stamp, const std::string& level) {
    write_file(server_.dir / "world/level.dat", level);
    fs::create_directories(server_.dir / "backups");
    const std::vector<std::string> paths = {"world/level.dat"};
    auto written = server::backup::write_archive(server_.dir, kind, paths, server::backup::list_of(paths));
    ASSERT_TRUE(written) << written.error().message;
    const std::string name = std::string(server::backup::to_string(kind)) + "-" + stamp + ".zip";
    fs::rename(written->entry.path, server_.dir / "backups" / name);
  }

  // base 00:00, delta 01:00, emergency 02:00, delta 03:00 (on 2024-01-01).
  void add_chain() {
    using server::backup::BackupKind;
    add_archive(BackupKind::base, "20240101-000000", "base");
    add_archive(BackupKind::delta, "20240101-000100", "delta 1");
    add_archive(BackupKind::emergency, "20240101-000200", "emergency");
    add_archive(BackupKind::delta, "20240101-000300", "delta 2");
    write_file(server_.dir / "world/level.dat", "current");
  }

  testing::Reply call(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", type);
    return testing::send(web_->port(), method, "/api/servers" + target, headers, body);
  }

  // A restore's answer, the level it left and the level it moved aside; the
  // pre-restore folder is removed so that the next restore of the same
  // second gets its own.
  struct Restored {
    testing::Reply reply;
    std::string level;
    std::string aside;
  };
  Restored restore(const std::string& target, const std::string& body) {
    Restored out{call("POST", target, body), read_file(server_.dir / "world/level.dat"), {}};
    for (const auto& folder : pre_restore_folders(server_.dir)) {
      out.aside = read_file(folder / "world/level.dat");
      fs::remove_all(folder);
    }
    write_file(server_.dir / "world/level.dat", "current");
    return out;
  }

  core::Runtime runtime_{4};
  hq::test::TempDir temp_;
  std::shared_ptr<server::AppState> state_;
  std::optional<server::ConsoleReceiver> events_;
  std::optional<server::ConsoleReceiver> status_;
  std::unique_ptr<testing::TestServer> web_;
  server::ServerInstance server_;
  std::string path_;
};

TEST_F(BackupRoutes, UnknownServersAndServersWithoutBackups) {
  const std::string unknown = "/" + server::ServerId::random().to_string() + "/backups";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {unknown, "", 400, "no such server"},
      {unknown + "/restore", "{}", 400, "no such server"},
      {unknown + "/restore-emergency", "", 400, "no such server"},
      {path_, "", 200, "[]"},
      {path_ + "/restore", "{}", 400, "no base backup exists yet for this server"},
      {path_ + "/restore", R"({"up_to":null})", 400, "no base backup exists yet for this server"},
      {path_ + "/restore-emergency", "", 400, "no emergency backup is available for this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = call(c.target == path_ || c.target == unknown ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }

  // Emergency archives alone give no base to start from.
  add_archive(server::backup::BackupKind::emergency, "20240101-000200", "emergency");
  auto refused = call("POST", path_ + "/restore-emergency");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "no base backup exists yet for this server");
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "emergency");

  // Nothing was published.
  EXPECT_FALSE(events_->try_recv());
  EXPECT_FALSE(status_->try_recv());
}

TEST_F(BackupRoutes, MalformedRequestsAreRefusedBeforeTheManager) {
  add_chain();
  const struct {
    std::string target;
    std::string body;
    std::string type;
    int status;
    std::string prefix;
  } cases[] = {
      {"/abc/backups", "", "", 400, "Invalid URL: UUID parsing failed"},
      {"/abc/backups/restore", "{}", "application/json", 400, "Invalid URL: UUID parsing failed"},
      {path_ + "/restore", "{}", "text/plain", 415, ""},
      {path_ + "/restore", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {path_ + "/restore", R"({"up_to":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: up_to: "},
      {path_ + "/restore", R"({"up_to":"yesterday"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: up_to: "},
      {path_ + "/restore", R"({"up_to":null,"up_to":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `up_to`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = call(c.body.empty() ? "GET" : "POST", c.target, c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
  }
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "current");
}

TEST_F(BackupRoutes, ListsAndRestoresUpToTheChosenTime) {
  add_chain();
  auto listed = call("GET", path_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  const auto listing = json::parse(listed.body).as_array();
  ASSERT_EQ(listing.size(), 4u);
  const auto size = fs::file_size(server_.dir / "backups/delta-20240101-000100.zip");
  EXPECT_EQ(json::serialize(listing[1]), R"({"filename":"delta-20240101-000100.zip","kind":"delta",)"
                                         R"("taken_at":"2024-01-01T00:01:00Z","size_bytes":)" +
                                             std::to_string(size) + "}");
  EXPECT_EQ(listing[0].at("kind"), "base");
  EXPECT_EQ(listing[2].at("kind"), "emergency");
  EXPECT_EQ(listing[3].at("taken_at"), "2024-01-01T00:03:00Z");
  const std::string delta_time(listing[1].at("taken_at").as_string());

  const struct {
    std::string body;
    std::string answer;
    std::string level;
  } cases[] = {
      {"{}", R"({"archives_applied":4})", "delta 2"},
      {R"({"up_to":null})", R"({"archives_applied":4})", "delta 2"},
      {R"({"up_to":")" + delta_time + R"("})", R"({"archives_applied":2})", "delta 1"},
      {R"({"up_to":"2024-01-01T01:01:00+01:00"})", R"({"archives_applied":2})", "delta 1"},
      {R"({"up_to":"2024-01-01T00:00:59Z"})", R"({"archives_applied":1})", "base"},
      {R"({"up_to":"2024-01-01T00:02:30Z"})", R"({"archives_applied":3})", "emergency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto restored = restore(path_ + "/restore", c.body);
    EXPECT_EQ(restored.reply.status, 200) << restored.reply.body;
    EXPECT_EQ(restored.reply.body, c.answer);
    EXPECT_EQ(restored.level, c.level);
    EXPECT_EQ(restored.aside, "current") << "the world in place is kept aside";
  }

  // The emergency restore stops at the newest emergency archive; a body is
  // ignored.
  const auto emergency = restore(path_ + "/restore-emergency", R"({"up_to":"whatever"})");
  EXPECT_EQ(emergency.reply.status, 200) << emergency.reply.body;
  EXPECT_EQ(emergency.reply.body, R"({"archives_applied":3})");
  EXPECT_EQ(emergency.level, "emergency");

  // The archives themselves are left as they were.
  EXPECT_EQ(call("GET", path_).body, listed.body);
  EXPECT_FALSE(events_->try_recv());
  EXPECT_FALSE(status_->try_recv());
}

TEST_F(BackupRoutes, ARunningServerIsListedButNotRestored) {
  add_chain();
  auto started = run(runtime_, state_->manager()->start(server_.id));
  ASSERT_TRUE(started) << started.error().message;
  (void)status_->try_recv();

  EXPECT_EQ(call("GET", path_).status, 200);
  for (const char* target : {"/restore", "/restore-emergency"}) {
    SCOPED_TRACE(target);
    auto refused = call("POST", path_ + target, "{}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "stop the server before restoring a backup");
  }
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "current");
  EXPECT_TRUE(state_->manager()->is_running_now(server_.id));

  // A start still preparing its launch has no process yet, but is refused too.
  ASSERT_TRUE(run(runtime_, state_->manager()->stop(server_.id)));
  auto starting = *run(runtime_, state_->manager()->get(server_.id));
  starting.status = server::ServerStatus::starting;
  run(runtime_, state_->manager()->upsert(starting));
  EXPECT_EQ(call("POST", path_ + "/restore", "{}").body, "stop the server before restoring a backup");
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());

  // Once stopped, the same restore goes through.
  starting.status = server::ServerStatus::offline;
  run(runtime_, state_->manager()->upsert(starting));
  const auto restored = restore(path_ + "/restore", "{}");
  EXPECT_EQ(restored.reply.body, R"({"archives_applied":4})");
  EXPECT_EQ(restored.level, "delta 2");
}

}  // namespace
}  // namespace hq::web
