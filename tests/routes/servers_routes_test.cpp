// The server list, record, lifecycle and console routes through the real
// server, with a manager over a temporary folder and the stand-in server.jar.

#include "web/routes_servers.hpp"

#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"

#include "core/reserved_names.hpp"
#include "server/manager/status_poller.hpp"
#include "support/immutable.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using server::ServerStatus;
using server::testing::run;

// A loopback TCP port that nothing listens on at the moment of asking.
std::uint16_t free_port() {
  // Port 0 makes the operating system choose an unused port. The acceptor closes on return, so the
  // port is free only as of this call and may be taken before anything binds it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Each test gets its own AppState over temp_/servers, a subscription to the published server
// lists, and a TestServer that serves the routes over real HTTP.
class ServerRoutes : public ::testing::Test {
 protected:
  // Both environment variables are removed before AppState::create runs, whatever the shell holds.
  // The subscription is taken before any request, so publications() sees every list a test causes.
  void SetUp() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    state_ = run(runtime_, server::AppState::create(std::move(options))).value();
    status_ = state_->status().subscribe();

    // The routes are nested under /api, which is why call() puts /api/servers in front of every
    // target.
    Router api;
    routes::add_server_routes(api, state_);
    Router root;
    root.nest("/api", api);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<testing::TestServer>(root, access, std::nullopt);
  }
  // Each registered server is stopped through the manager before the HTTP server goes. Stopping
  // one that is not running fails, and that result is discarded.
  void TearDown() override {
    // No stand-in outlives its test.
    for (const auto& server : run(runtime_, state_->manager()->list())) {
      (void)run(runtime_, state_->manager()->stop(server.id));
    }
    web_.reset();
  }

  // A registered Java server whose folder holds the stand-in server.jar.
  server::ServerInstance add_server() {
    auto server = server::testing::make_server(temp_.path() / "servers", "Stand-in");
    server::testing::prepare_standin_folder(server);
    // The new record is offline until something starts it.
    run(runtime_, state_->manager()->upsert(server));
    return server;
  }

  // An empty target lists all servers, while "/<id>/start" reaches one. A Content-Type goes out
  // only with a non-empty body.
  testing::Reply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::send(web_->port(), method, "/api/servers" + target, headers, body);
  }

  // The lists published since the last call.
  std::vector<json::array> publications() {
    std::vector<json::array> lists;
    // try_recv never waits, so the loop drains what is queued and each call returns only the lists
    // published since the previous call. A test that counts publications drains first, as the
    // delete step does.
    for (auto got = status_->try_recv(); got; got = status_->try_recv()) lists.push_back(json::parse(*got).as_array());
    return lists;
  }

  // "absent" means the list has no entry with this id, as after a delete.
  static std::string status_of(const json::array& list, const server::ServerId& id) {
    for (const auto& entry : list) {
      if (entry.at("id").as_string() == id.to_string()) return std::string(entry.at("status").as_string());
    }
    return "absent";
  }
  // Any reply other than 200, such as a 404, reads as "absent".
  std::string record_status(const server::ServerId& id) {
    auto reply = call("GET", "/" + id.to_string());
    if (reply.status != 200) return "absent";
    return std::string(json::parse(reply.body).at("status").as_string());
  }

  // Declared first, so it is destroyed last, after every member below it.
  core::Runtime runtime_{4};
  hq::test::TempDir temp_;
  std::shared_ptr<server::AppState> state_;
  std::optional<server::ConsoleReceiver> status_;
  std::unique_ptr<testing::TestServer> web_;
};

// A random id that was never registered drives each route's unknown-server path, and the empty
// registry lists as the literal body [].
TEST_F(ServerRoutes, UnknownIdsAndTheEmptyRegistry) {
  auto listed = call("GET", "");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
  EXPECT_EQ(listed.header("content-type"), "application/json");

  const std::string unknown = "/" + server::ServerId::random().to_string();
  auto record = call("GET", unknown);
  EXPECT_EQ(record.status, 404);
  EXPECT_EQ(record.body, "");
  EXPECT_TRUE(publications().empty());

  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  // DELETE of an unknown id succeeds with 204. Start reports no such server, while stop and
  // restart report that it is not running. Each of the four still publishes exactly one list,
  // empty here.
  const std::vector<Case> cases = {
      {"DELETE", unknown, 204, ""},
      {"POST", unknown + "/start", 400, "no such server"},
      {"POST", unknown + "/stop", 400, "server is not running"},
      {"POST", unknown + "/restart", 400, "server is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    const auto lists = publications();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].empty());
  }
  // The operations above leave a registry.json under the servers folder.
  EXPECT_TRUE(fs::exists(temp_.path() / "servers" / "registry.json"));

  // Refused by the readers: no operation and no publication.
  EXPECT_EQ(call("POST", "/abc/start").status, 400);
  // None of these publishes. "abc" is no id and gets 400, a command to an unknown id is refused as
  // not running, a body without a command member fails reading with 422, and dismissing for an
  // unknown id answers 204.
  EXPECT_EQ(call("POST", unknown + "/command", R"({"command":"list"})").body, "server is not running");
  EXPECT_EQ(call("POST", unknown + "/command", "{}").status, 422);
  EXPECT_EQ(call("POST", unknown + "/restart-advisor/dismiss").status, 204);
  EXPECT_TRUE(publications().empty());
}

// Walks one server through its lifecycle, checking each reply and the single list that each
// mutating request publishes.
TEST_F(ServerRoutes, StartCommandStopRestartAndDelete) {
  const auto server = add_server();
  const std::string path = "/" + server.id.to_string();

  auto listed = call("GET", "");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(status_of(json::parse(listed.body).as_array(), server.id), "offline");
  EXPECT_EQ(json::parse(call("GET", path).body).at("config").at("name").as_string(), "Stand-in");

  auto started = call("POST", path + "/start");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "");
  auto lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "online");
  EXPECT_EQ(record_status(server.id), "online");

  // A second start changes nothing.
  EXPECT_EQ(call("POST", path + "/start").status, 202);
  // Even this start, which changes nothing, publishes one list.
  EXPECT_EQ(publications().size(), 1u);

  auto console = run(runtime_, state_->manager()->subscribe_console(server.id));
  ASSERT_TRUE(console);
  auto sent = call("POST", path + "/command", R"({"command":"say hello there"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "");
  // Reads lines until one contains text (true) or recv yields nothing (false). text is taken by
  // value, so the coroutine frame owns its copy.
  auto saw = [](server::ConsoleReceiver& rx, std::string text) -> core::Task<bool> {
    while (auto line = co_await rx.recv()) {
      if (line->find(text) != std::string::npos) co_return true;
    }
    co_return false;
  };
  std::string greeting = "hello there";
  EXPECT_TRUE(run(runtime_, saw(*console, greeting), 10s));
  // A line feed or carriage return anywhere in the command gets 400 with kMultilineCommand, so one
  // request cannot place a second line, such as stop, on the console.
  for (const char* command : {R"({"command":"stop\nop someone"})", R"({"command":"list\r"})"}) {
    auto refused = call("POST", path + "/command", command);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, routes::kMultilineCommand);
  }
  EXPECT_EQ(record_status(server.id), "online");  // the "stop" line never reached the console

  auto restarted = call("POST", path + "/restart");
  EXPECT_EQ(restarted.status, 202);
  lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "online");

  auto stopped = call("POST", path + "/stop");
  EXPECT_EQ(stopped.status, 202);
  lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "offline");
  EXPECT_EQ(call("POST", path + "/command", R"({"command":"list"})").body, "server is not running");

  // A restart with no process to stop leaves the status as it was.
  auto refused = call("POST", path + "/restart");
  // The refusal still publishes one list, and the server is still offline in it.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "server is not running");
  lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "offline");

  // Delete stops the running server first, then the record and folder are gone.
  ASSERT_EQ(call("POST", path + "/start").status, 202);
  (void)publications();
  auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "absent");
  EXPECT_FALSE(fs::exists(server.dir));
  // Asks the manager directly, so the check covers the process itself and not only the record.
  EXPECT_FALSE(state_->manager()->is_running_now(server.id));
  EXPECT_EQ(call("GET", path).status, 404);
  // Read as raw text, so the id must appear nowhere in the file, not merely be gone as a key.
  std::ifstream registry(temp_.path() / "servers" / "registry.json");
  const std::string saved((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.find(server.id.to_string()), std::string::npos);
}

// What a run leaves in the record goes with the run, whether the exit watch
// sees the process end or the stop has to kill it: a stopped server shows no
// CPU, memory or ping of its last run.
TEST_F(ServerRoutes, AStoppedServerShowsNoFiguresOfItsLastRunHoweverTheRunEnded) {
  // ignores_stop first tells the process to hang, so the stop must kill it instead of seeing it
  // end.
  struct Case {
    const char* label;
    bool ignores_stop;
  };
  for (const Case& c : {Case{"it stops when told", false}, Case{"it ignores stop and is killed", true}}) {
    SCOPED_TRACE(c.label);
    auto server = server::testing::make_server(temp_.path() / "servers", "Stand-in");
    // Each case gets a port of its own, given both to the config and to the prepared folder.
    server.config.port = free_port();
    server::testing::prepare_standin_folder(server, server.config.port);
    run(runtime_, state_->manager()->upsert(server));
    const std::string path = "/" + server.id.to_string();
    auto console = run(runtime_, state_->manager()->start(server.id));
    ASSERT_TRUE(console.ok()) << console.error().message;
    ASSERT_TRUE(run(runtime_, server::testing::wait_for_line(*console, "For help, type")));

    // Two passes of the status poller with work between them.
    run(runtime_, server::refresh_stats(*state_->manager()));
    // The flood gives the process work between the two refresh_stats passes. Waiting for its last
    // line makes sure that work is done before the second pass samples.
    ASSERT_TRUE(run(runtime_, state_->manager()->send_command(server.id, "standin flood 20000")).ok());
    ASSERT_TRUE(run(runtime_, server::testing::wait_for_line(*console, "flood line 20000 of 20000")));
    run(runtime_, server::refresh_stats(*state_->manager()));
    const json::value sampled = json::parse(call("GET", path).body);
    // These prove there were nonzero figures to clear; without them the zero checks after the stop
    // would pass trivially.
    ASSERT_GT(sampled.at("cpu_percent").to_number<double>(), 0.0);
    ASSERT_GT(sampled.at("ram_used_mb").to_number<double>(), 0.0);
    ASSERT_TRUE(sampled.at("ping_ms").is_number());

    if (c.ignores_stop) {
      ASSERT_TRUE(run(runtime_, state_->manager()->send_command(server.id, "standin hang")).ok());
    }
    // Either way the stop answers 202, and the server is no longer running by the time the reply
    // arrives.
    ASSERT_EQ(call("POST", path + "/stop").status, 202);
    EXPECT_FALSE(state_->manager()->is_running_now(server.id));

    const auto record = run(runtime_, state_->manager()->get(server.id));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ServerStatus::offline);
    EXPECT_EQ(record->cpu_percent, 0.0F);
    EXPECT_EQ(record->ram_used_mb, 0U);
    EXPECT_FALSE(record->ping_ms);
    const json::value shown = json::parse(call("GET", path).body);
    EXPECT_EQ(shown.at("status").as_string(), "offline");
    EXPECT_EQ(shown.at("cpu_percent").to_number<double>(), 0.0);
    EXPECT_EQ(shown.at("ram_used_mb").to_number<double>(), 0.0);
    EXPECT_TRUE(shown.at("ping_ms").is_null()) << shown.at("ping_ms");
    EXPECT_EQ(shown.at("player_count").to_number<double>(), 0.0);
    EXPECT_TRUE(shown.at("upnp_external_address").is_null());
  }
}

// Each dismiss answers 204, including the second one when no advice is left. Afterwards the flag
// is false and the reason is null.
TEST_F(ServerRoutes, RestartAdviceIsDismissed) {
  const auto server = add_server();
  const std::string path = "/" + server.id.to_string();
  run(runtime_, state_->manager()->recommend_restart(server.id, "a mod was added"));
  ASSERT_EQ(json::parse(call("GET", path).body).at("restart_recommended"), true);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("POST", path + "/restart-advisor/dismiss").status, 204);
  const auto record = json::parse(call("GET", path).body);
  EXPECT_EQ(record.at("restart_recommended"), false);
  EXPECT_TRUE(record.at("restart_reason").is_null());
}

// Every entry below `folder` (links not followed) with a file's content (a
// digest of a long one).
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  // std::map sorts entries by relative path, so equality between two trees does not depend on
  // iteration order.
  std::map<std::string, std::string> tree;
  // Directory symlinks are not descended into by default, so a link is recorded only as its target
  // text.
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    std::string seen = "<folder>";
    if (it->is_symlink()) {
      seen = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      seen.assign(std::istreambuf_iterator<char>(in), {});
      // Content over 64 bytes becomes its size and std::hash. That value is comparable only within
      // one run, which holds because both trees are taken in the same test.
      if (seen.size() > 64) seen = std::to_string(seen.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(seen));
    }
    tree[fs::relative(it->path(), folder).string()] = seen;
  }
  return tree;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A server with a world and a backup, as a deletion finds it.
void add_world_and_backup(const server::ServerInstance& server) {
  fs::create_directories(server.dir / "world" / "region");
  std::ofstream(server.dir / "world" / "level.dat") << "the world";
  std::ofstream(server.dir / "world" / "region" / "r.0.0.mca") << "region";
  fs::create_directories(server.dir / "backups");
  std::ofstream(server.dir / "backups" / "backup-2026-01-01T00-00-00Z.zip") << "archive";
}

// The region file is pinned immutable. The delete must still succeed, leaving only what could not
// be removed under a name classified as deleted.
TEST_F(ServerRoutes, AFileTheDiskWillNotRemoveStillDeletesTheWholeServer) {
  const auto server = add_server();
  const std::string path = "/" + server.id.to_string();
  add_world_and_backup(server);
  hq::test::Immutable pinned(server.dir / "world" / "region" / "r.0.0.mca");
  if (!pinned.pinned()) GTEST_SKIP() << "this file system keeps no immutable files";

  auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  const auto lists = publications();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(status_of(lists[0], server.id), "absent");
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_EQ(call("GET", "").body, "[]");
  const fs::path servers = temp_.path() / "servers";
  EXPECT_EQ(read_text(servers / "registry.json").find(server.id.to_string()), std::string::npos);

  // Nothing of the server is where it was; what the disk kept lies under the
  // program's reserved name, without the world and backups the user deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.dir)));
  // Exactly one entry besides registry.json may remain. It must have a kDeleted name and hold the
  // pinned file and its parent folders, with level.dat and backups gone.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(servers)) {
    if (entry.path().filename() != "registry.json") left.push_back(entry.path());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(core::reserved::kind_of(left[0].filename().string()), core::reserved::kind::kDeleted);
  const std::map<std::string, std::string> kept{
      {"world", "<folder>"}, {"world/region", "<folder>"}, {"world/region/r.0.0.mca", "region"}};
  EXPECT_EQ(tree_of(left[0]), kept);
}

// Here the folder itself is pinned, so it cannot be moved aside. The delete refuses with 400 and
// changes nothing.
TEST_F(ServerRoutes, AFolderThatCannotBeMovedKeepsTheServerWhole) {
  const auto server = add_server();
  const std::string path = "/" + server.id.to_string();
  add_world_and_backup(server);
  const fs::path servers = temp_.path() / "servers";
  // Saving first makes registry.json hold the current record for the byte comparison after the
  // refusal.
  ASSERT_TRUE(run(runtime_, state_->manager()->save_registry()));
  const std::string record = call("GET", path).body;
  const std::string registry = read_text(servers / "registry.json");
  const auto files = tree_of(server.dir);
  hq::test::Immutable pinned(server.dir);
  if (!pinned.pinned()) GTEST_SKIP() << "this file system keeps no immutable folders";

  auto refused = call("DELETE", path);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "could not delete the server: its folder " + server.dir.string() +
                              " could not be moved out of the way (Operation not permitted); nothing of it was deleted");
  // The refusal still publishes one list.
  EXPECT_EQ(publications().size(), 1u);
  EXPECT_EQ(call("GET", path).body, record);
  EXPECT_EQ(read_text(servers / "registry.json"), registry);
  EXPECT_EQ(tree_of(server.dir), files);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(servers)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // registry.json and the server folder, nothing moved aside

  // Once the folder can move, the deletion goes through.
  pinned.release();
  EXPECT_EQ(call("DELETE", path).status, 204);
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_FALSE(fs::exists(server.dir));
}

// Links inside the server folder point outside it. The delete removes the links and the folder,
// while the outside tree stays exactly the same.
TEST_F(ServerRoutes, DeletingAServerRemovesItsLinksNotWhatTheyPointAt) {
  const auto server = add_server();
  const fs::path outside = temp_.path() / "elsewhere";
  temp_.write("elsewhere/world/level.dat", "a world kept on another disk");
  temp_.write("elsewhere/ops.json", "[]");
  fs::create_directory_symlink(outside / "world", server.dir / "world");
  fs::create_symlink(outside / "ops.json", server.dir / "ops.json");
  const auto before = tree_of(outside);

  EXPECT_EQ(call("DELETE", "/" + server.id.to_string()).status, 204);
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.dir)));
  EXPECT_EQ(tree_of(outside), before);
  for (const auto& entry : fs::directory_iterator(temp_.path() / "servers")) {
    EXPECT_EQ(entry.path().filename(), "registry.json");
  }
}

}  // namespace
}  // namespace hq::web
