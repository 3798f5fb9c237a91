// registry.json: load, save, the run-time reset, legacy folders, unreadable
// files kept aside and saves that never tear the file.

#include "core/codec/codec.hpp"
#include "manager_fixture.hpp"
#include "server/manager/registry_file.hpp"
#include "server/manager/unfinished_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using testing::make_manager;
using testing::run;
using testing::read_file;

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string stored_entry(const std::string& id, const std::string& name, const std::string& more = "") {
  return std::string(R"({"id":")") + id + R"(","config":{"name":")" + name +
         R"(","edition":"java","version":"1.21","loader":"paper","ram_mb":2048,"port":25565},)"
         R"("status":"online","player_count":3,"max_players":20,"cpu_percent":12.5,"ram_used_mb":900,)"
         R"("online_players":["Steve"],"known_players":[{"name":"Steve","last_seen":"2024-05-01T18:03:07Z"}],)"
         R"("created_at":"2024-05-01T18:03:07Z","last_started_at":"2024-05-02T08:00:00Z")" +
         more + "}";
}

class RegistryTest : public ::testing::Test {
 protected:
  fs::path servers() const { return temp_ / "servers"; }
  void write_registry(const std::string& text) const { temp_.write("servers/registry.json", text); }
  std::shared_ptr<ServerManager> load(ManagerOptions options = {}) {
    return make_manager(runtime_, servers(), {}, std::move(options));
  }

  core::Runtime runtime_{2};
  test::TempDir temp_;
};

TEST_F(RegistryTest, AStartAfterAKillRemovesWhatUnfinishedWorkLeft) {
  constexpr const char* kUnfinished = "0b7c7a4e-2f0d-4a43-9d55-3f3e8d6f3c11";
  constexpr const char* kPlaced = "5d2f9a8e-8f6b-4c1e-b6a4-2b9f5f0f7e21";
  write_registry(std::string("{\"") + kId + "\":" + stored_entry(kId, "Survival") + "}");
  // Registered, killed between the save and taking the mark away.
  temp_.write(std::string("servers/") + kId + "/world/level.dat", "world");
  temp_.write(std::string("servers/") + kId + "/" + registry::kCreationMarker, "");
  // A creation killed while it downloaded, and a save killed before its rename.
  temp_.write(std::string("servers/") + kUnfinished + "/" + registry::kCreationMarker, "");
  temp_.write(std::string("servers/") + kUnfinished + "/server.jar", "half a download");
  temp_.write("servers/.hollowquill~write~0123456789abcdef", "{\"half\":");
  // An unmarked folder is not ours to remove.
  temp_.write(std::string("servers/") + kPlaced + "/notes.txt", "kept");

  auto manager = load();
  EXPECT_EQ(entries_of(servers()), (std::vector<fs::path>{kPlaced, kId, "registry.json"}));
  EXPECT_EQ(entries_of(servers() / kId), (std::vector<fs::path>{"world"}));
  ASSERT_EQ(run(runtime_, manager->list()).size(), 1U);
  EXPECT_TRUE(run(runtime_, manager->get(*codec::Uuid::parse(kId))));
}

TEST_F(RegistryTest, AnUnreadableRegistryRemovesNoFolder) {
  write_registry("{ not json");
  temp_.write(std::string("servers/") + kId + "/" + registry::kCreationMarker, "");
  auto manager = load();
  EXPECT_TRUE(fs::exists(servers() / kId / registry::kCreationMarker));
}

TEST_F(RegistryTest, SavedFileIsTheLoadedFileByteForByte) {
  const fs::path fixture = fs::path(HQ_SERVER_TEST_DATA) / "registry_one.json";
  const std::string original = read_file(fixture);
  write_registry(original);
  auto manager = load();
  ASSERT_TRUE(run(runtime_, manager->save_registry()));
  EXPECT_EQ(read_file(servers() / "registry.json"), original);
  struct stat info {};
  ASSERT_EQ(::stat((servers() / "registry.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0600U);
}

TEST_F(RegistryTest, LoadResetsRunTimeFieldsAndKeepsTheRest) {
  write_registry(std::string("{\"") + kId + "\":" + stored_entry(kId, "Survival") + "}");
  auto manager = load();
  auto server = run(runtime_, manager->get(*codec::Uuid::parse(kId)));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->status, ServerStatus::offline);
  EXPECT_EQ(server->player_count, 0U);
  EXPECT_TRUE(server->online_players.empty());
  EXPECT_EQ(server->cpu_percent, 0.0F);
  EXPECT_EQ(server->ram_used_mb, 0U);
  ASSERT_EQ(server->known_players.size(), 1U);
  EXPECT_EQ(server->known_players[0].name, "Steve");
  ASSERT_TRUE(server->last_started_at);
  EXPECT_EQ(server->last_started_at->to_string(), "2024-05-02T08:00:00Z");
  EXPECT_EQ(server->dir, servers() / kId);
}

TEST_F(RegistryTest, EmptyRegistries) {
  // No file: empty, and nothing is written by the load.
  {
    auto manager = load();
    EXPECT_TRUE(run(runtime_, manager->list()).empty());
    EXPECT_FALSE(fs::exists(servers() / "registry.json"));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));
    EXPECT_EQ(read_file(servers() / "registry.json"), "{}");
  }
  write_registry("{}");
  EXPECT_TRUE(run(runtime_, load()->list()).empty());
}

TEST_F(RegistryTest, UnreadableRegistryIsKeptAsideAndNeverOverwritten) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{\"a\":"},
      {"member name not an id", "{\"nope\":" + stored_entry(kId, "A") + "}"},
      {"entry without a required field", std::string("{\"") + kId + R"(":{"id":")" + kId + "\"}}"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    fs::remove_all(servers());
    write_registry(text);
    auto manager = load();
    EXPECT_TRUE(run(runtime_, manager->list()).empty());
    run(runtime_, manager->upsert(testing::make_server(servers(), "New")));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));

    std::vector<fs::path> kept;
    for (const auto& name : entries_of(servers())) {
      if (name.string().starts_with("registry.json.unreadable-")) kept.push_back(servers() / name);
    }
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(read_file(kept[0]), text);
    EXPECT_NE(read_file(servers() / "registry.json"), text);
  }
}

TEST_F(RegistryTest, InterruptedSaveLeavesTheOldFileWhole) {
  const std::string old = read_file(fs::path(HQ_SERVER_TEST_DATA) / "registry_one.json");
  write_registry(old);
  ManagerOptions options;
  options.before_registry_rename = [](const fs::path&) -> core::Status { return core::Error("No space left on device"); };
  auto manager = load(std::move(options));
  run(runtime_, manager->upsert(testing::make_server(servers(), "Another")));
  const auto saved = run(runtime_, manager->save_registry());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "registry.json could not be written (No space left on device)");
  EXPECT_EQ(read_file(servers() / "registry.json"), old);
  EXPECT_EQ(entries_of(servers()), std::vector<fs::path>{"registry.json"});  // no temporary file left
}

TEST_F(RegistryTest, PlayerChangesAreWrittenOnceASecondAndNeverBringBackAnOlderCopy) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<core::ManualClock>();
  std::atomic<int> writes = 0;
  ManagerOptions options;
  options.clock = clock;
  options.before_registry_rename = [&writes](const fs::path&) -> core::Status {
    ++writes;
    return core::success();
  };
  auto manager = load(std::move(options));
  const auto kept = testing::make_server(servers(), "Kept");
  const auto gone = testing::make_server(servers(), "Gone");
  run(runtime_, manager->upsert(kept));
  run(runtime_, manager->upsert(gone));
  // What the console does for a join line.
  const auto join = [&](const std::string& name) {
    auto record = *run(runtime_, manager->get(kept.id));
    record.record_join(name);
    run(runtime_, manager->upsert(std::move(record)));
    manager->save_registry_soon();
  };
  const auto on_disk = [&] {
    auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_file(servers() / "registry.json"));
    return records ? std::move(*records) : std::unordered_map<ServerId, ServerInstance>{};
  };

  // The first change after a quiet second is written at once.
  join("Steve");
  ASSERT_TRUE(testing::eventually([&] { return writes == 1; }));
  // The next ones wait for the second to end, and go in one write.
  join("Alex");
  join("Kim");
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writes, 1);
  // A deletion's save does not wait, and takes the waiting changes along.
  ASSERT_TRUE(run(runtime_, manager->remove(gone.id)).ok());
  EXPECT_EQ(writes, 2);
  auto records = on_disk();
  EXPECT_FALSE(records.contains(gone.id));
  ASSERT_TRUE(records.contains(kept.id));
  EXPECT_EQ(records.at(kept.id).online_players, (std::vector<std::string>{"Steve", "Alex", "Kim"}));
  // The waiting save then finds nothing left to write.
  clock->advance(1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writes, 2);

  // A second after the deletion's write the next change goes at once, the
  // one after it a second later; the deleted server stays deleted.
  join("Ann");
  ASSERT_TRUE(testing::eventually([&] { return writes == 3; }));
  join("Bob");
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  EXPECT_EQ(writes, 3);
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return writes == 4; }));
  records = on_disk();
  EXPECT_FALSE(records.contains(gone.id));
  EXPECT_EQ(records.at(kept.id).online_players, (std::vector<std::string>{"Steve", "Alex", "Kim", "Ann", "Bob"}));
}

// A settings change asked for while a paced write (a player's join, say)
// waits for its turn is not carried by that write, which copies the map
// before the change is committed: the change makes its own write, and is
// answered with its record once its value is on disk. The hook holds an
// earlier write at its rename, so the paced write waits for its turn ahead
// of the change's own; a write after those fails.
TEST_F(RegistryTest, AChangeAfterAPacedWriteIsWrittenByItsOwnCommit) {
  using namespace std::chrono_literals;
  core::Runtime one_thread{1};  // tasks begin in the order they are posted
  auto clock = std::make_shared<core::ManualClock>();
  std::mutex mutex;
  std::condition_variable changed;
  int writes = 0;
  bool release = false;
  ManagerOptions options;
  options.clock = clock;
  options.before_registry_rename = [&](const fs::path&) -> core::Status {
    std::unique_lock lock(mutex);
    const int write = ++writes;
    changed.notify_all();
    if (write == 1) changed.wait(lock, [&] { return release; });
    if (write <= 3) return core::success();
    return core::Error("Read-only file system");
  };
  auto manager = make_manager(one_thread, servers(), {}, std::move(options));
  const auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  // Whatever happens below, the held write goes on before the run time ends.
  const std::unique_ptr<void, std::function<void(void*)>> always_let_go(&release, [&](void*) { let_go(); });
  const auto server = testing::make_server(servers(), "Paced");
  run(one_thread, manager->upsert(server));

  auto earlier = boost::asio::co_spawn(one_thread.executor(), manager->save_registry(), boost::asio::use_future);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return writes == 1; }));
  }
  clock->advance(1s);
  manager->save_registry_soon();  // what a player's join asks for
  ServerConfigPatch patch;
  patch.max_backups = 7;
  auto answer = boost::asio::co_spawn(one_thread.executor(), testing::wrapped(manager->update_settings(server.id, patch)),
                                      boost::asio::use_future);
  std::this_thread::sleep_for(100ms);  // not needed for the order; lets a wrong one show
  let_go();
  ASSERT_EQ(earlier.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(earlier.get());
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto updated = *answer.get();
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->config.max_backups, 7U);
  // The paced write, which began before the change was committed, and the commit's own.
  EXPECT_EQ(writes, 3);
  const auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_file(servers() / "registry.json"));
  ASSERT_TRUE(records);
  EXPECT_EQ(records->at(server.id).config.max_backups, 7U);
  EXPECT_EQ(run(one_thread, manager->get(server.id))->config.max_backups, 7U);
}

// A change registry.json cannot keep was never seen: while its write is
// tried the record shows what it showed before, and once it is refused
// nothing is put back, so a live write made meanwhile (here: the view
// distance) stays; the join requests and the restart advice are as they
// were, and the next save writes the record as it is shown.
TEST_F(RegistryTest, AChangeThatCannotBeSavedWasNeverSeen) {
  std::atomic<bool> writable{true};
  std::optional<ServerInstance> seen_meanwhile;
  std::shared_ptr<ServerManager> manager;
  auto server = testing::make_server(servers(), "Refused");
  server.status = ServerStatus::online;
  server.config.view_distance = 10;
  server.config.max_backups = 5;
  server.config.private_mode = true;
  server.pending_join_requests = {"Alex"};
  ManagerOptions options;
  options.before_registry_rename = [&](const fs::path&) -> core::Status {
    if (writable) return core::success();
    if (!seen_meanwhile) {
      seen_meanwhile = *run(runtime_, manager->get(server.id));
      auto now = *seen_meanwhile;
      now.config.view_distance = 20;
      run(runtime_, manager->upsert(now));
    }
    return core::Error("Read-only file system");
  };
  manager = load(std::move(options));
  fs::create_directories(server.dir);  // where the change stages server.properties before it commits
  run(runtime_, manager->upsert(server));
  ASSERT_TRUE(run(runtime_, manager->save_registry()));

  writable = false;
  ServerConfigPatch patch;
  patch.view_distance = 12;
  patch.max_backups = 3;
  patch.private_mode = false;
  patch.ram_mb = 2048;
  const auto refused = run(runtime_, manager->update_settings(server.id, patch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the change was not saved: registry.json could not be written (Read-only file system)");
  ASSERT_TRUE(seen_meanwhile);
  EXPECT_EQ(*seen_meanwhile, server);
  auto expected = server;
  expected.config.view_distance = 20;
  EXPECT_EQ(*run(runtime_, manager->get(server.id)), expected);

  writable = true;
  ASSERT_TRUE(run(runtime_, manager->save_registry()));
  const auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_file(servers() / "registry.json"));
  ASSERT_TRUE(records);
  const auto& saved = records->at(server.id);
  EXPECT_EQ(saved.config, expected.config);
  EXPECT_EQ(saved.pending_join_requests, expected.pending_join_requests);
  EXPECT_FALSE(saved.restart_recommended);
}

// A registry.json of an earlier version, which kept the distances as they
// were given: the program's start stores the numbers the game reads (as a
// change stores them) and saves them, so the dashboard shows what the game
// plays at; server.properties stays as it is.
TEST_F(RegistryTest, DistancesOfAnEarlierVersionAreStoredAsTheGameReadsThem) {
  constexpr const char* kBedrock = "0b7c7a4e-2f0d-4a43-9d55-3f3e8d6f3c11";
  const auto entry = [](const std::string& id, const std::string& edition, int view, int simulation) {
    return std::string(R"({"id":")") + id + R"(","config":{"name":"Far","edition":")" + edition +
           R"(","version":"1.21","loader":"vanilla","ram_mb":2048,"port":25565,"view_distance":)" +
           std::to_string(view) + R"(,"simulation_distance":)" + std::to_string(simulation) +
           R"(},"status":"offline","player_count":0,"max_players":20,"cpu_percent":0.0,"ram_used_mb":0,)"
           R"("created_at":"2024-05-01T18:03:07Z"})";
  };
  write_registry(std::string("{\"") + kId + "\":" + entry(kId, "java", 40, 0) + ",\"" + kBedrock +
                 "\":" + entry(kBedrock, "bedrock", 3, 13) + "}");
  const std::string properties = "view-distance=40\nsimulation-distance=0\nmotd=Far\n";
  temp_.write(std::string("servers/") + kId + "/server.properties", properties);
  struct Expected {
    const char* id;
    unsigned view;
    unsigned simulation;
  };
  const std::vector<Expected> expected = {{kId, 32, 2}, {kBedrock, 5, 12}};

  auto manager = load();
  const auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_file(servers() / "registry.json"));
  ASSERT_TRUE(records);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const ServerId id = *ServerId::parse(e.id);
    const auto shown = run(runtime_, manager->get(id));
    ASSERT_TRUE(shown);
    EXPECT_EQ(unsigned{shown->config.view_distance}, e.view);
    EXPECT_EQ(unsigned{shown->config.simulation_distance}, e.simulation);
    ASSERT_TRUE(records->contains(id));
    EXPECT_EQ(unsigned{records->at(id).config.view_distance}, e.view);
    EXPECT_EQ(unsigned{records->at(id).config.simulation_distance}, e.simulation);
  }
  EXPECT_EQ(read_file(servers() / kId / "server.properties"), properties);
}

TEST(LegacyFolders, NamesThatCouldLeaveTheServersFolderGiveNone) {
  const fs::path base = "/data/servers";
  EXPECT_EQ(registry::legacy_folder(base, "My World"), base / "My_World");
  EXPECT_EQ(registry::legacy_folder(base, "Caps Stay"), base / "Caps_Stay");
  for (const char* name : {"", ".", "..", "../world", "a/../../b", "/etc", "C:world", " "}) {
    if (std::string_view(name) == " ") {
      EXPECT_EQ(registry::legacy_folder(base, name), base / "_");  // one underscore is a plain name
      continue;
    }
    EXPECT_FALSE(registry::legacy_folder(base, name)) << name;
  }
}

TEST_F(RegistryTest, LegacyFoldersMoveToTheirIdFolder) {
  struct Case {
    const char* label;
    bool legacy_exists;
    bool id_exists;
    bool moved;
  };
  const Case cases[] = {
      {"only the legacy folder", true, false, true},
      {"both folders", true, true, false},
      {"neither folder", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(temp_.path());
    fs::create_directories(servers());
    if (c.legacy_exists) temp_.write("servers/My_World/level.dat", "legacy");
    if (c.id_exists) temp_.write(std::string("servers/") + kId + "/level.dat", "current");
    // The member name differs from the id field: the id field decides.
    write_registry(std::string(R"({"0b6d9d5c-4f4f-4c7c-9c1e-3d3d3d3d3d3d":)") + stored_entry(kId, "My World") + "}");
    auto manager = load();
    auto server = run(runtime_, manager->get(*codec::Uuid::parse("0b6d9d5c-4f4f-4c7c-9c1e-3d3d3d3d3d3d")));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->dir, servers() / kId);
    EXPECT_EQ(fs::exists(servers() / "My_World"), c.legacy_exists && !c.moved);
    if (c.moved) {
      EXPECT_EQ(read_file(servers() / kId / "level.dat"), "legacy");
    }
    if (c.id_exists) {
      EXPECT_EQ(read_file(servers() / kId / "level.dat"), "current");
    }
  }
}

TEST_F(RegistryTest, NameClimbingOutOfTheServersFolderIsNotMoved) {
  temp_.write("outside/level.dat", "elsewhere");
  write_registry(std::string("{\"") + kId + "\":" + stored_entry(kId, "../outside") + "}");
  auto manager = load();
  EXPECT_TRUE(fs::exists(temp_ / "outside/level.dat"));
  EXPECT_FALSE(fs::exists(servers() / kId));
}

}  // namespace
}  // namespace hq::server
