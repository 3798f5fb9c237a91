// Writes of the Files tab beside the game and the program's own work on the
// same server: the player lists the running game keeps, and what a restore,
// a world import, a world deletion or a server deletion replaces.

#include "routes/file_routes_fixture.hpp"
#include "server/backup/backup_create.hpp"
#include "server/files/write_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <vector>

namespace hq::web::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::backup::GuardHolder;

const std::string kReplacing(server::files::kReplacingUnderWay);

class FileWriteRules : public FileRoutes {
 protected:
  // One write of the Files tab, by the route and the path as a client gives them.
  std::function<Reply()> upload(const std::string& dir, const std::string& name, const std::string& content = "[]") {
    return [this, dir, name, content] {
      return post_form(base_ + "/files/upload?dir=" + dir, {{name, content}});
    };
  }
  std::function<Reply()> remove(const std::string& path) {
    return [this, path] { return call("DELETE", base_ + "/files?path=" + path); };
  }
  std::function<Reply()> enable(const std::string& path, bool enabled) {
    return [this, path, enabled] {
      return post_json(base_ + "/files/enabled",
                       R"({"path":")" + path + R"(","enabled":)" + (enabled ? "true" : "false") + "}");
    };
  }

  // The player lists at the top of `dir`, those there with their content.
  static std::map<std::string, std::string> lists_in(const fs::path& dir) {
    std::map<std::string, std::string> lists;
    for (const char* name : {"ops.json", "whitelist.json", "banned-players.json", "banned-ips.json"}) {
      if (fs::exists(dir / name)) lists[name] = read_bytes(dir / name);
    }
    return lists;
  }

  // "done", or the status and the body of a refusal.
  static std::string outcome(const Reply& reply) {
    return reply.status == 204 || reply.status == 200 ? "done" : std::to_string(reply.status) + " " + reply.body;
  }
};

// The game reads its lists at its start and writes its own copy back on the
// next list command: while it may be running, a list is not replaced or
// removed under it, whichever way the path reaches it. Stopped, the same
// writes are done and read at the next start.
TEST_F(FileWriteRules, TheListsOfARunningGameAreLeftAsTheGameKeepsThem) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "standin-keeps-player-lists", "");
  write_bytes(dir / "ops.json", R"([{"uuid":"1","name":"Opal","level":4}])");
  write_bytes(dir / "whitelist.json", R"([{"uuid":"2","name":"Wren"},{"uuid":"3","name":"Mallory"}])");
  write_bytes(dir / "banned-players.json", "[]");
  write_bytes(dir / "world/level.dat", "level");
  auto console = start(server_);
  (void)lines_until(console, "For help");
  const auto before = lists_in(dir);

  const std::string mallory_out = R"([{"uuid":"2","name":"Wren"}])";
  const std::string mallory_banned = R"([{"uuid":"3","name":"Mallory"}])";
  const struct {
    const char* what;
    std::function<Reply()> write;
    const char* list;
  } refused[] = {
      {"upload whitelist.json", upload("", "whitelist.json", mallory_out), "whitelist.json"},
      {"upload banned-players.json", upload("", "banned-players.json", mallory_banned), "banned-players.json"},
      {"upload into .", upload(".", "ops.json"), "ops.json"},
      {"upload into world/..", upload("world%2F..", "ops.json"), "ops.json"},
      {"upload banned-ips.json", upload("", "banned-ips.json"), "banned-ips.json"},
      {"delete ops.json", remove("ops.json"), "ops.json"},
      {"delete ./ops.json", remove(".%2Fops.json"), "ops.json"},
      {"delete world/../banned-players.json", remove("world%2F..%2Fbanned-players.json"), "banned-players.json"},
      {"disable whitelist.json", enable("whitelist.json", false), "whitelist.json"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(row.write()), "400 " + server::files::kept_list_refusal(row.list));
  }
  EXPECT_EQ(lists_in(dir), before);
  // A path out of the server folder is refused as ever, and what the game
  // does not keep in memory is written as ever.
  EXPECT_EQ(outcome(upload("%2F", "ops.json")()), "400 path escapes the server directory");
  EXPECT_EQ(outcome(upload("world", "notes.txt", "n")()), "done");
  EXPECT_EQ(outcome(upload("", "ops.json.txt", "n")()), "done");

  ASSERT_TRUE(manager_run(manager().stop(server_.id)));
  EXPECT_EQ(outcome(upload("", "whitelist.json", mallory_out)()), "done");
  EXPECT_EQ(outcome(upload(".", "banned-players.json", mallory_banned)()), "done");
  EXPECT_EQ(outcome(remove("ops.json")()), "done");
  auto again = start(server_);
  EXPECT_EQ(lists_read(lines_until(again, "For help")),
            (std::vector<std::string>{"standin: read ops.json []", "standin: read whitelist.json [Wren]",
                                      "standin: read banned-players.json [Mallory]"}));
}

// The test holds the server's guard and its folder writes as each kind of
// work does: a write into what that work replaces is refused at once, one
// elsewhere goes on; while the server is being deleted every write finds no
// server; a backup holds no write up.
TEST_F(FileWriteRules, WritesIntoWhatTheWorkUnderWayReplacesAreRefused) {
  const fs::path dir = server_.dir;
  fs::create_directory_symlink(dir / "world", dir / "worldlink");
  const std::vector<std::pair<const char*, std::function<Reply()>>> writes = {
      {"upload into world", upload("world", "a.dat")},
      {"a new folder in world", upload("world%2Fnew", "a.dat")},
      {"upload through a link to world", upload("worldlink", "b.dat")},
      {"upload ./ops.json", upload(".", "ops.json", "[1]")},
      {"delete ops.json", remove("ops.json")},
      {"delete a region", remove("world%2Fregion%2Fr.0.0.mca")},
      {"disable level.dat", enable("world/level.dat", false)},
      {"upload into plugins", upload("plugins", "p.jar")},
  };
  const std::string r = "400 " + kReplacing;
  const std::string gone = "404 no such server";
  const std::string ok = "done";
  const struct {
    const char* work;
    GuardHolder holder;
    bool holds_writes;
    std::vector<std::string> outcomes;  // one a write above
  } rows[] = {
      {"restore", GuardHolder::restore, true, {r, r, r, r, r, r, r, ok}},
      {"import", GuardHolder::world_import, true, {r, r, r, r, r, r, r, ok}},
      {"world deletion", GuardHolder::world_deletion, true, {r, r, r, ok, ok, r, r, ok}},
      {"server deletion", GuardHolder::server_deletion, true, {gone, gone, gone, gone, gone, gone, gone, gone}},
      {"backup", GuardHolder::scheduled_backup, false, {ok, ok, ok, ok, ok, ok, ok, ok}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.work);
    // Each row begins from the same folder.
    fs::remove_all(dir / "world");
    fs::remove_all(dir / "plugins");
    write_bytes(dir / "world/level.dat", "level");
    write_bytes(dir / "world/region/r.0.0.mca", "region");
    write_bytes(dir / "ops.json", "[]");
    const auto world = snapshot(dir / "world");
    {
      auto guard = manager_run(manager().guards().acquire(server_.id.to_string(), row.holder));
      std::optional<server::backup::FolderWritesHeld> held;
      if (row.holds_writes) held.emplace(manager_run(manager().guards().hold_folder_writes(guard)));
      for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].first);
        EXPECT_EQ(outcome(writes[i].second()), row.outcomes[i]);
      }
      // What a refusal leaves: no file, and no folder begun.
      if (row.outcomes[0] != ok) {
        EXPECT_EQ(snapshot(dir / "world"), world);
      }
      if (row.outcomes[3] != ok) {
        EXPECT_EQ(read_bytes(dir / "ops.json"), "[]");
      }
    }
    EXPECT_EQ(outcome(upload("world", "after.dat")()), ok) << "the hold is let go";
  }
}

// A Bedrock server's worlds folder is held whole (the worlds an import
// replaces are known only once its archive is read), and a restore or an
// import may also put back the allowlist and the permissions.
TEST_F(FileWriteRules, ABedrockServersWorldsFolderIsHeldWhole) {
  const auto bedrock = add_server(server::Edition::bedrock);
  base_ = "/" + bedrock.id.to_string();
  write_bytes(bedrock.dir / "worlds/Bedrock level/level.dat", "level");
  write_bytes(bedrock.dir / "worlds/Other/level.dat", "other");
  const std::vector<std::pair<const char*, std::function<Reply()>>> writes = {
      {"into the played world", upload("worlds%2FBedrock%20level", "a.ldb")},
      {"into another world", upload("worlds%2FOther", "a.ldb")},
      {"the allowlist", upload("", "allowlist.json")},
      {"the permissions", upload("", "permissions.json")},
      {"the properties", upload("", "server.properties", "server-port=0\n")},
  };
  const std::string r = "400 " + kReplacing;
  const struct {
    GuardHolder holder;
    std::vector<std::string> outcomes;
  } rows[] = {
      {GuardHolder::restore, {r, r, r, r, "done"}},
      {GuardHolder::world_import, {r, r, r, r, "done"}},
      {GuardHolder::world_deletion, {r, r, "done", "done", "done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.holder));
    auto guard = manager_run(manager().guards().acquire(bedrock.id.to_string(), row.holder));
    auto held = manager_run(manager().guards().hold_folder_writes(guard));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(writes[i].first);
      EXPECT_EQ(outcome(writes[i].second()), row.outcomes[i]);
    }
  }
}

// An upload into the world still streaming when a restore is asked for: the
// restore waits for it, so the upload is answered first and the world is
// then the restore's.
TEST_F(FileWriteRules, ARestoreWaitsForTheUploadUnderWayAndThenReplacesTheWorld) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "world/level.dat", "restored level");
  const server::backup::BackupTarget target{dir, server::backup::BackupEdition::java, true, 10};
  ASSERT_TRUE(server::backup::create_backup_archive_now(target, false));
  write_bytes(dir / "world/level.dat", "played level");

  StreamedUpload upload(web_->port(), "/api/servers" + base_ + "/files/upload?dir=world", 8, "late.dat");
  upload.send_content(0, 4);
  ASSERT_TRUE(server::testing::eventually([&] { return has_temporary_file(dir / "world"); }));
  auto restore = boost::asio::co_spawn(runtime_.executor(),
                                       server::testing::wrapped(manager().restore_backup(server_.id, std::nullopt)),
                                       boost::asio::use_future);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(restore.wait_for(0s), std::future_status::timeout) << "the restore did not wait for the upload";

  upload.send_content(4, 8);
  const std::string answer = upload.finish();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  ASSERT_EQ(restore.wait_for(20s), std::future_status::ready);
  const auto applied = restore.get();
  ASSERT_TRUE(applied && *applied) << (applied && !*applied ? applied->error().message : "");
  EXPECT_EQ(read_bytes(dir / "world/level.dat"), "restored level");
  EXPECT_FALSE(fs::exists(dir / "world/late.dat")) << "the world is the restore's";
}

// A list upload begun while the server is stopped, and still streaming when
// it starts: it is refused at its end, and the game keeps the list it read.
TEST_F(FileWriteRules, AListUploadStillStreamingWhenTheGameStartsIsRefused) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "standin-keeps-player-lists", "");
  write_bytes(dir / "ops.json", R"([{"uuid":"1","name":"Opal","level":4}])");
  StreamedUpload upload(web_->port(), "/api/servers" + base_ + "/files/upload?dir=", 8, "ops.json");
  upload.send_content(0, 4);
  ASSERT_TRUE(server::testing::eventually([&] { return has_temporary_file(dir); }));
  auto console = start(server_);
  EXPECT_EQ(lists_read(lines_until(console, "For help")),
            (std::vector<std::string>{"standin: read ops.json [Opal]", "standin: read whitelist.json []",
                                      "standin: read banned-players.json []"}));
  upload.send_content(4, 8);
  const std::string answer = upload.finish();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + server::files::kept_list_refusal("ops.json"))) << answer;
  EXPECT_EQ(read_bytes(dir / "ops.json"), R"([{"uuid":"1","name":"Opal","level":4}])");
  EXPECT_FALSE(has_temporary_file(dir)) << "the refused upload's file is left behind";
}

}  // namespace
}  // namespace hq::web::testing
