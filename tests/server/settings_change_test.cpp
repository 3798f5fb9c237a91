// Settings and LAN-mode changes against server.properties and registry.json:
// a rewrite that fails is refused and taken back, changes at once leave the
// file and the record agreeing, refused changes go back to what was saved, a
// mark left unfinished is carried out at a server start, a take-back that
// cannot be saved is finished at the next program start, a deletion that
// cannot be saved keeps the server, and a listing shows no staged file.

#include "core/codec/codec.hpp"
#include "core/reserved_names.hpp"
#include "fakes.hpp"
#include "manager_fixture.hpp"
#include "server/files/upload_source.hpp"
#include "server/settings/properties_file.hpp"
#include "server/manager/unfinished_work.hpp"
#include "support/small_disk.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;

// A file's bytes, or "<folder>" where a folder stands.
std::string read_entry(const fs::path& path) {
  if (fs::is_directory(path)) return "<folder>";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kProperties =
    "motd=Kept\nview-distance=10\nsimulation-distance=10\ndifficulty=normal\nwhite-list=false\nserver-ip=\n";

class SettingsChange : public ::testing::Test {
 protected:
  fs::path servers() const { return temp_ / "servers"; }
  fs::path properties_of(const ServerInstance& server) const { return server.dir / "server.properties"; }

  std::shared_ptr<ServerManager> open(ManagerOptions options = {}) {
    return testing::make_manager(runtime_, servers(), services_, std::move(options));
  }

  // A registered Java server with kProperties, saved.
  ServerInstance add_server(ServerManager& manager) {
    auto server = testing::make_server(servers(), "Changed");
    testing::prepare_standin_folder(server);
    write_file(properties_of(server), kProperties);
    run(runtime_, manager.upsert(server));
    EXPECT_TRUE(run(runtime_, manager.save_registry()));
    return server;
  }

  std::optional<ServerInstance> on_disk(ServerId id) const {
    auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_entry(servers() / "registry.json"));
    if (!records || !records->contains(id)) return std::nullopt;
    return records->at(id);
  }

  std::vector<registry::Mark> marks() const { return registry::marks_in(servers()); }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<testing::FakeProvisioning> provisioning_ = std::make_shared<testing::FakeProvisioning>();
  ManagerServices services_ = [this] {
    ManagerServices services;
    services.provisioning = provisioning_;
    return services;
  }();
};

// The change is refused with the rewrite's sentence, and afterwards the
// record, registry.json and server.properties hold the values from before.
void expect_refused_and_taken_back(SettingsChange& test, ServerManager& manager, const ServerInstance& server,
                                   bool lan, const std::string& sentence, const fs::path& file,
                                   const std::string& file_before, core::Runtime& runtime,
                                   const std::function<std::optional<ServerInstance>()>& on_disk) {
  (void)test;
  if (lan) {
    const auto refused = run(runtime, manager.set_lan_open(server.id, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, sentence);
  } else {
    ServerConfigPatch patch;
    patch.private_mode = true;
    patch.difficulty = "hard";
    const auto refused = run(runtime, manager.update_settings(server.id, patch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, sentence);
  }
  const auto now = run(runtime, manager.get(server.id));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->config, server.config);
  const auto saved = on_disk();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->config, server.config);
  EXPECT_EQ(read_entry(file), file_before);
}

TEST_F(SettingsChange, ARewriteThatFailsIsRefusedAndTakenBack) {
  struct Case {
    const char* what;
    std::function<void(const ServerInstance&)> prepare;
    bool hook_fails;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"server.properties a link to config/server.properties",
       [&](const ServerInstance& server) {
         write_file(server.dir / "config/server.properties", kProperties);
         fs::remove(properties_of(server));
         fs::create_symlink("config/server.properties", properties_of(server));
       },
       false, "server.properties is not a regular file (a link, FIFO or device); it was left as it is"},
      {"a write error of the rewrite", [](const ServerInstance&) {}, true,
       "server.properties could not be written (No space left on device)"},
      {"server.properties a folder",
       [&](const ServerInstance& server) {
         fs::remove(properties_of(server));
         fs::create_directories(properties_of(server) / "inside");
       },
       false, "server.properties could not be written (Is a directory)"},
  };
  for (const auto& c : cases) {
    for (const bool lan : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (lan ? ", LAN mode" : ", settings"));
      std::atomic<bool> fail{false};
      ManagerOptions options;
      options.before_properties_rename = [&fail](const fs::path&) -> core::Status {
        if (fail) return core::Error("No space left on device");
        return core::success();
      };
      auto manager = open(std::move(options));
      const auto server = add_server(*manager);
      c.prepare(server);
      fail = c.hook_fails;
      const fs::path file = properties_of(server);
      const std::string before = read_entry(file);
      expect_refused_and_taken_back(*this, *manager, server, lan, "the change was not saved: " + c.cause, file, before,
                                    runtime_, [&] { return on_disk(server.id); });
      EXPECT_EQ(marks().size(), 0U);
      fail = false;
      std::ignore = run(runtime_, manager->remove(server.id));
      testing::let_go(manager, "the manager");
    }
  }
}

// The server folder on a small disk that is full (a tmpfs in a mount
// namespace of the test's own).
TEST_F(SettingsChange, ARewriteOnAFullDiskIsRefusedAndTakenBack) {
  auto server = testing::make_server(servers(), "Full");
  fs::create_directories(server.dir);
  const fs::path servers_dir = servers();
  for (const bool lan : {false, true}) {
    SCOPED_TRACE(lan ? "LAN mode" : "settings");
    const auto ran = test::on_small_disk(server.dir, "size=256k", [&] {
      core::Runtime runtime{2};
      write_file(properties_of(server), kProperties);
      {
        // Fill the disk.
        std::ofstream filler(server.dir / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
      }
      auto manager = testing::make_manager(runtime, servers_dir);
      run(runtime, manager->upsert(server));
      ASSERT_TRUE(run(runtime, manager->save_registry()));
      expect_refused_and_taken_back(
          *this, *manager, server, lan,
          "the change was not saved: server.properties could not be written (No space left on device)",
          properties_of(server), kProperties, runtime, [&]() -> std::optional<ServerInstance> {
            auto records =
                codec::read<std::unordered_map<ServerId, ServerInstance>>(read_entry(servers_dir / "registry.json"));
            if (!records || !records->contains(server.id)) return std::nullopt;
            return records->at(server.id);
          });
      testing::let_go(manager, "the manager");
    });
    if (ran == test::SmallDiskRun::unavailable) GTEST_SKIP() << "this system lets no test mount a file system";
    EXPECT_EQ(ran, test::SmallDiskRun::passed);
  }
}

// Two changes of one field at once that registry.json cannot keep: both are
// refused, and the field holds the value saved before either, in memory, in
// the next save and after a restart.
TEST_F(SettingsChange, TwoRefusedChangesOfOneFieldPutBackTheSavedValue) {
  std::atomic<bool> writable{true};
  std::shared_ptr<ServerManager> manager;
  ServerId id;
  std::atomic<int> failed_writes{0};
  std::atomic<bool> held{false};
  std::atomic<bool> second_asked{false};
  ManagerOptions options;
  options.before_registry_rename = [&](const fs::path&) -> core::Status {
    if (writable) return core::success();
    if (++failed_writes == 1) {
      // The first change's write waits until the second change is under way.
      held = true;
      testing::eventually([&] { return second_asked.load(); }, 10s);
    }
    return core::Error("No space left on device");
  };
  manager = open(options);
  const auto server = add_server(*manager);
  id = server.id;
  ASSERT_EQ(server.config.max_backups, 10U);

  writable = false;
  ServerConfigPatch three;
  three.max_backups = 3;
  ServerConfigPatch four;
  four.max_backups = 4;
  auto a = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(id, three)),
                                 boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
  auto b = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(id, four)),
                                 boost::asio::use_future);
  second_asked = true;
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(*a.get());
  EXPECT_FALSE(*b.get());
  EXPECT_EQ(run(runtime_, manager->get(id))->config.max_backups, 10U);

  writable = true;
  ServerConfigPatch other;
  other.backup_interval_secs = 600;
  ASSERT_TRUE(run(runtime_, manager->update_settings(id, other)));
  EXPECT_EQ(on_disk(id)->config.max_backups, 10U);
  testing::let_go(manager, "the manager");
  manager = open();
  EXPECT_EQ(run(runtime_, manager->get(id))->config.max_backups, 10U);
  EXPECT_EQ(run(runtime_, manager->get(id))->config.backup_interval_secs, 600U);
}

// The value of `key` in the properties text, or none.
std::optional<std::string> value_of(const std::string& text, const std::string& key) {
  std::optional<std::string> found;
  for (const auto& line : properties::split_lines(text)) {
    if (properties::sets_key(line, key)) found = line.substr(key.size() + 1);
  }
  return found;
}

// Two settings changes at once, the first rewrite held before its rename
// until the other's rewrite is over (or a few seconds, when it waits for the
// first): the file holds what the record holds.
TEST_F(SettingsChange, TwoChangesAtOnceLeaveTheFileAsTheRecord) {
  std::mutex mutex;
  std::condition_variable changed;
  int rewrites = 0;
  int finished = 0;
  ManagerOptions options;
  options.before_properties_rename = [&](const fs::path&) -> core::Status {
    std::unique_lock lock(mutex);
    const int rewrite = ++rewrites;
    changed.notify_all();
    if (rewrite == 1) changed.wait_for(lock, 3s, [&] { return finished >= 1; });
    return core::success();
  };
  auto manager = open(std::move(options));
  const auto server = add_server(*manager);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(mutex);
      rewrites = 0;
      finished = 0;
    }
    ServerConfigPatch first;
    first.view_distance = static_cast<std::uint8_t>(12 + round);
    auto a = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(server.id, first)),
                                   boost::asio::use_future);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return rewrites >= 1; }));
    }
    ServerConfigPatch second;
    second.difficulty = round % 2 == 0 ? "hard" : "easy";
    second.view_distance = static_cast<std::uint8_t>(20 + round);
    auto b = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(server.id, second)),
                                   boost::asio::use_future);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(*b.get());
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    changed.notify_all();
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(*a.get());
    const auto record = run(runtime_, manager->get(server.id))->config;
    const std::string text = read_entry(properties_of(server));
    EXPECT_EQ(value_of(text, "view-distance"), std::to_string(record.view_distance));
    EXPECT_EQ(value_of(text, "difficulty"), record.difficulty);
    EXPECT_EQ(on_disk(server.id)->config, record);
  }
}

// Record, registry.json and server.properties hold the same settings.
void expect_agreeing(const ServerConfig& record, const std::optional<ServerInstance>& saved, const std::string& text) {
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->config, record);
  EXPECT_EQ(value_of(text, "view-distance"), std::to_string(record.view_distance));
  EXPECT_EQ(value_of(text, "difficulty"), record.difficulty);
  EXPECT_EQ(value_of(text, "white-list"), record.private_mode ? "true" : "false");
  EXPECT_EQ(value_of(text, "motd"), "Kept");
}

// Two changes of different fields at once: the first (the view distance)
// is saved while the second (the difficulty) waits, and the second's write
// of registry.json fails once the first's rewrite has read the record. Only
// the first change is anywhere afterwards: in the record, in registry.json
// and in server.properties, also after a restart.
TEST_F(SettingsChange, ARefusedChangeIsInNoOtherChangesRewrite) {
  std::shared_ptr<ServerManager> manager;
  ServerId id;
  std::atomic<int> writes{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> second_asked{false};
  std::atomic<bool> first_rewrite_read{false};
  ManagerOptions options;
  options.before_registry_rename = [&](const fs::path&) -> core::Status {
    if (!enabled) return core::success();
    const int write = ++writes;
    if (write == 1) {
      // The first change's write: the second change is asked for meanwhile
      // (and may show in the record, as it did when changes were not commits).
      testing::eventually([&] { return second_asked.load(); });
      testing::eventually([&] { return run(runtime_, manager->get(id))->config.difficulty == "hard"; }, 1s);
      return core::success();
    }
    if (write == 2) {
      testing::eventually([&] { return first_rewrite_read.load(); }, 10s);
      return core::Error("No space left on device");
    }
    return core::success();
  };
  options.before_properties_rename = [&](const fs::path&) -> core::Status {
    if (enabled) first_rewrite_read = true;
    return core::success();
  };
  manager = open(options);
  const auto server = add_server(*manager);
  id = server.id;
  enabled = true;

  ServerConfigPatch first;
  first.view_distance = 12;
  ServerConfigPatch second;
  second.difficulty = "hard";
  auto a = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(id, first)),
                                 boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return writes.load() >= 1; }));
  auto b = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(id, second)),
                                 boost::asio::use_future);
  second_asked = true;
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  const auto answered_a = *a.get();
  ASSERT_TRUE(answered_a) << answered_a.error().message;
  EXPECT_EQ(answered_a->config.view_distance, 12U);
  const auto answered_b = *b.get();
  ASSERT_FALSE(answered_b);
  EXPECT_EQ(answered_b.error().message,
            "the change was not saved: registry.json could not be written (No space left on device)");

  auto expected = server.config;
  expected.view_distance = 12;
  const auto record = run(runtime_, manager->get(id))->config;
  EXPECT_EQ(record, expected);
  expect_agreeing(record, on_disk(id), read_entry(properties_of(server)));
  EXPECT_EQ(marks().size(), 0U);

  testing::let_go(manager, "the manager");
  manager = open();
  EXPECT_EQ(run(runtime_, manager->get(id))->config, expected);
  expect_agreeing(expected, on_disk(id), read_entry(properties_of(server)));
}

// Identical changes at once (two and three of them) while registry.json
// fails now and then (a disk that fills and empties): each round starts
// from private mode off and a view distance of 12 and asks for private mode
// on and 20. Every change answered 200 is in the record and in the file;
// one answered 400 is in neither, unless another change that set the same
// values was answered 200; record, registry.json and file agree.
TEST_F(SettingsChange, IdenticalChangesAtOnceAreEachInEffectExactlyWhenAnswered200) {
  struct Round {
    int changes;
    std::uint32_t seed;
  };
  std::vector<Round> rounds;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) rounds.push_back({seed % 2 == 0 ? 2 : 3, seed});

  std::mutex mutex;
  std::mt19937 random;
  std::atomic<bool> failing{false};
  ManagerOptions options;
  options.before_registry_rename = [&](const fs::path&) -> core::Status {
    if (!failing) return core::success();
    std::lock_guard lock(mutex);
    // A moment's wait lets the other changes go on meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    if (random() % 2 == 0) return core::Error("No space left on device");
    return core::success();
  };
  auto manager = open(options);
  const auto server = add_server(*manager);
  for (const auto& round : rounds) {
    SCOPED_TRACE("round with seed " + std::to_string(round.seed) + ", " + std::to_string(round.changes) + " changes");
    ServerConfigPatch start;
    start.private_mode = false;
    start.view_distance = 12;
    ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, start)));
    {
      std::lock_guard lock(mutex);
      random.seed(round.seed);
    }
    failing = true;
    ServerConfigPatch patch;
    patch.private_mode = true;
    patch.view_distance = 20;
    std::vector<std::future<std::optional<core::Result<ServerInstance>>>> answers;
    for (int i = 0; i < round.changes; ++i) {
      answers.push_back(boost::asio::co_spawn(
          runtime_.executor(), testing::wrapped(manager->update_settings(server.id, patch)), boost::asio::use_future));
    }
    int accepted = 0;
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
      const auto result = *answer.get();
      if (result) {
        ++accepted;
        EXPECT_TRUE(result->config.private_mode);
        EXPECT_EQ(result->config.view_distance, 20U);
      } else {
        EXPECT_THAT(result.error().message, ::testing::StartsWith("the change was not saved: "));
      }
    }
    failing = false;
    const auto record = run(runtime_, manager->get(server.id))->config;
    EXPECT_EQ(record.private_mode, accepted > 0);
    EXPECT_EQ(record.view_distance, accepted > 0 ? 20U : 12U);
    expect_agreeing(record, on_disk(server.id), read_entry(properties_of(server)));
    EXPECT_EQ(marks().size(), 0U);
  }
}

// Another program writes server.properties between the rewrite's read and
// its rename (the hook stands for it, appending a line each time): the
// rewrite reads the file again, up to three times, and keeps what was
// written; a file that changes at every read refuses the change with its
// own sentence, and the change is taken back.
TEST_F(SettingsChange, AFileChangedWhileItIsRewrittenIsReadAgain) {
  struct Case {
    int changes;  // how many of the rewrite's reads another program writes after
    bool accepted;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(std::to_string(c.changes) + " changes from outside");
    std::atomic<int> left{0};
    fs::path file;
    ManagerOptions options;
    options.before_properties_rename = [&](const fs::path&) -> core::Status {
      if (left > 0) {
        std::ofstream(file, std::ios::app) << "level-seed=" << left-- << "\n";
      }
      return core::success();
    };
    auto manager = open(options);
    const auto server = add_server(*manager);
    file = properties_of(server);
    left = c.changes;
    ServerConfigPatch patch;
    patch.difficulty = "hard";
    const auto answered = run(runtime_, manager->update_settings(server.id, patch));
    const std::string text = read_entry(file);
    EXPECT_EQ(value_of(text, "level-seed"), "1");
    if (c.accepted) {
      ASSERT_TRUE(answered) << answered.error().message;
      EXPECT_EQ(value_of(text, "difficulty"), "hard");
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message,
                "the change was not saved: server.properties kept changing while it was rewritten; try again");
      EXPECT_EQ(value_of(text, "difficulty"), "normal");
    }
    const auto record = run(runtime_, manager->get(server.id))->config;
    EXPECT_EQ(record.difficulty, c.accepted ? "hard" : "normal");
    expect_agreeing(record, on_disk(server.id), text);
    EXPECT_EQ(marks().size(), 0U);
    std::ignore = run(runtime_, manager->remove(server.id));
    testing::let_go(manager, "the manager");
  }
}

// A program that saves server.properties as the game does at its start
// (truncating the file, then writing it a moment later) does so again and
// again while the settings change: no change answered 200 has put a file
// without the user's keys in place (what an answered change renamed into
// place is the last file its rewrite wrote). A rewrite takes a while between
// its read and its rename (a real disk's flush, which the hook stands for),
// long enough for the other program to finish the write it began.
TEST_F(SettingsChange, AWriterThatTruncatesTheFileLosesNoKeyToA200) {
  const std::string users = "motd=Kept\nlevel-seed=42\nlevel-name=world\n";
  std::mutex mutex;
  std::string last_written;
  std::atomic<bool> between_truncation_and_write{false};
  ManagerOptions options;
  options.before_properties_rename = [&](const fs::path& temp) -> core::Status {
    testing::eventually([&] { return !between_truncation_and_write; }, 5s);
    std::lock_guard lock(mutex);
    last_written = read_entry(temp);
    return core::success();
  };
  auto manager = open(options);
  const auto server = add_server(*manager);
  const fs::path file = properties_of(server);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string text = users + "view-distance=10\n";
    for (int i = 0; i < 1000 && !done; ++i) {
      between_truncation_and_write = true;
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        std::this_thread::sleep_for(2ms);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
      between_truncation_and_write = false;
      std::this_thread::sleep_for(20ms);
    }
  });
  int accepted = 0;
  for (int i = 0; i < 60; ++i) {
    ServerConfigPatch patch;
    patch.view_distance = static_cast<std::uint8_t>(2 + i % 30);
    const auto answered = run(runtime_, manager->update_settings(server.id, patch));
    if (!answered) {
      EXPECT_EQ(answered.error().message,
                "the change was not saved: server.properties kept changing while it was rewritten; try again");
      continue;
    }
    ++accepted;
    std::lock_guard lock(mutex);
    for (const auto& [key, value] : {std::pair{"motd", "Kept"}, std::pair{"level-seed", "42"},
                                     std::pair{"level-name", "world"}}) {
      EXPECT_EQ(value_of(last_written, key), std::optional<std::string>(value)) << "change " << i << " wrote: " << last_written;
    }
  }
  done = true;
  writer.join();
  EXPECT_GT(accepted, 0);
}

// The content of one uploaded file, in one piece.
class Uploaded final : public files::UploadContent {
 public:
  explicit Uploaded(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override {
    std::optional<std::string> piece;
    if (!sent_) piece = bytes_;
    sent_ = true;
    co_return piece;
  }

 private:
  std::string bytes_;
  bool sent_ = false;
};

// A Files-tab upload of server.properties while a setting changes: the
// rewrite is held between its read and its rename until the upload has been
// answered (or a moment has passed, when the upload waits for the rewrite).
// The upload's bytes are in the file afterwards, or the change is refused
// as one whose file kept changing: no upload answered 204 is lost.
TEST_F(SettingsChange, AnUploadOfServerPropertiesIsNeverLostToARewrite) {
  std::atomic<int> rewrites{0};
  std::atomic<bool> uploaded{false};
  ManagerOptions options;
  options.before_properties_rename = [&](const fs::path&) -> core::Status {
    if (++rewrites == 1) testing::eventually([&] { return uploaded.load(); }, 500ms);
    return core::success();
  };
  auto manager = open(options);
  const auto server = add_server(*manager);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rewrites = 0;
    uploaded = false;
    ServerConfigPatch patch;
    patch.view_distance = static_cast<std::uint8_t>(10 + round);
    auto change = boost::asio::co_spawn(
        runtime_.executor(), testing::wrapped(manager->update_settings(server.id, patch)), boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return rewrites.load() >= 1; }));
    Uploaded content("motd=Uploaded\nlevel-seed=" + std::to_string(round) + "\n");
    const auto upload = run(runtime_, manager->upload_file(server.id, "", std::string(properties::kFileName), content));
    uploaded = true;
    ASSERT_EQ(change.wait_for(30s), std::future_status::ready);
    const auto changed = *change.get();
    ASSERT_TRUE(upload) << upload.error().message;
    if (!changed) {
      EXPECT_EQ(changed.error().message,
                "the change was not saved: server.properties kept changing while it was rewritten; try again");
    }
    const std::string text = read_entry(properties_of(server));
    EXPECT_EQ(value_of(text, "level-seed"), std::to_string(round)) << text;
    EXPECT_EQ(value_of(text, "motd"), "Uploaded") << text;
  }
}

// A mark a change left (here: its keys could not be written at the
// program's start) is carried out by the server's next start, before the
// game reads the file; a file edited by hand with no mark stays as it is.
TEST_F(SettingsChange, AServerStartFinishesAMarkedChange) {
  auto manager = open();
  auto server = add_server(*manager);
  auto changed = server;
  changed.config.view_distance = 20;
  changed.config.difficulty = "hard";
  changed.config.private_mode = true;
  changed.config.lan_open = false;
  run(runtime_, manager->upsert(changed));
  ASSERT_TRUE(run(runtime_, manager->save_registry()));
  testing::let_go(manager, "the manager");
  ASSERT_TRUE(registry::make_mark(servers(), server.id, registry::MarkKind::settings));
  ASSERT_TRUE(registry::make_mark(servers(), server.id, registry::MarkKind::lan));

  std::atomic<bool> fail{true};
  ManagerOptions options;
  options.before_properties_rename = [&fail](const fs::path&) -> core::Status {
    if (fail) return core::Error("Input/output error");
    return core::success();
  };
  manager = open(options);
  EXPECT_EQ(read_entry(properties_of(server)), kProperties);
  EXPECT_EQ(marks().size(), 2U);
  fail = false;
  ASSERT_TRUE(run(runtime_, manager->start(server.id)));
  const std::string text = read_entry(properties_of(server));
  EXPECT_EQ(value_of(text, "view-distance"), "20");
  EXPECT_EQ(value_of(text, "difficulty"), "hard");
  EXPECT_EQ(value_of(text, "white-list"), "true");
  EXPECT_EQ(value_of(text, "server-ip"), "127.0.0.1");
  EXPECT_EQ(value_of(text, "motd"), "Kept");
  EXPECT_EQ(marks().size(), 0U);
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));

  // Edited by hand, with no mark: two program starts and a server start keep it.
  const std::string by_hand = "motd=By hand\nview-distance=7\ndifficulty=peaceful\nwhite-list=false\n";
  write_file(properties_of(server), by_hand);
  testing::let_go(manager, "the manager");
  manager = open();
  testing::let_go(manager, "the manager");
  manager = open();
  ASSERT_TRUE(run(runtime_, manager->start(server.id)));
  EXPECT_EQ(read_entry(properties_of(server)), by_hand);
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
}

// A rename of server.properties that cannot be made after registry.json
// saved the change (another program writes the file at each of the
// rewrite's reads), while registry.json cannot be saved again to take it
// back: the change is refused with both causes, its mark stays, and the
// next program start writes the file from the record registry.json kept.
TEST_F(SettingsChange, ATakeBackThatCannotBeSavedIsFinishedAtTheNextStart) {
  struct Case {
    const char* what;
    registry::MarkKind kind;
    // The change; the refusal's sentence, or none when it went through.
    std::function<std::optional<std::string>(ServerManager&, ServerId)> change;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"settings", registry::MarkKind::settings,
       [this](ServerManager& manager, ServerId id) -> std::optional<std::string> {
         ServerConfigPatch patch;
         patch.view_distance = 20;
         patch.difficulty = "hard";
         patch.private_mode = true;
         auto changed = run(runtime_, manager.update_settings(id, patch));
         if (changed) return std::nullopt;
         return changed.error().message;
       },
       {{"view-distance", "20"}, {"difficulty", "hard"}, {"white-list", "true"}}},
      {"LAN mode", registry::MarkKind::lan,
       [this](ServerManager& manager, ServerId id) -> std::optional<std::string> {
         auto switched = run(runtime_, manager.set_lan_open(id, false));
         if (switched) return std::nullopt;
         return switched.error().message;
       },
       {{"server-ip", "127.0.0.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> failing{false};
    std::atomic<int> registry_saves{0};
    std::atomic<int> outside_writes{0};
    fs::path file;
    ManagerOptions options;
    options.before_properties_rename = [&](const fs::path&) -> core::Status {
      if (failing) std::ofstream(file, std::ios::app) << "level-seed=" << ++outside_writes << "\n";
      return core::success();
    };
    // Once failing, the change's own save goes through and every later one fails.
    options.before_registry_rename = [&failing, &registry_saves](const fs::path&) -> core::Status {
      if (failing && ++registry_saves > 1) return core::Error("No space left on device");
      return core::success();
    };
    auto manager = open(std::move(options));
    const auto server = add_server(*manager);
    file = properties_of(server);
    failing = true;
    const auto refused = c.change(*manager, server.id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              "the change was not saved: server.properties kept changing while it was rewritten; try again and "
              "registry.json could not be put back (No space left on device); until it can, the next start of "
              "Hollowquill applies the change");
    EXPECT_GE(registry_saves.load(), 2);
    EXPECT_EQ(outside_writes.load(), 4);
    failing = false;
    // The other program's lines, and none of the change.
    EXPECT_EQ(read_entry(properties_of(server)),
              std::string(kProperties) + "level-seed=1\nlevel-seed=2\nlevel-seed=3\nlevel-seed=4\n");
    const auto kept = marks();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept.front().id, server.id);
    EXPECT_EQ(kept.front().kind, c.kind);
    // registry.json holds the change the take-back could not overwrite.
    const auto saved = on_disk(server.id);
    ASSERT_TRUE(saved);
    if (c.kind == registry::MarkKind::lan) {
      EXPECT_FALSE(saved->config.lan_open);
    } else {
      EXPECT_EQ(saved->config.view_distance, 20U);
      EXPECT_EQ(saved->config.difficulty, "hard");
      EXPECT_TRUE(saved->config.private_mode);
    }
    testing::let_go(manager, "the manager");

    manager = open();
    const std::string text = read_entry(properties_of(server));
    for (const auto& [key, value] : c.values) EXPECT_EQ(value_of(text, key), value) << key;
    EXPECT_EQ(value_of(text, "motd"), "Kept");
    EXPECT_EQ(marks().size(), 0U);
    const auto now = run(runtime_, manager->get(server.id));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->config, saved->config);
    ASSERT_TRUE(run(runtime_, manager->remove(server.id)));
    testing::let_go(manager, "the manager");
  }
}

using testing::HeldStarts;

// What the stand-in read from server.properties at its start (it prints it
// when its folder asks it to write the file as the game does), from its
// console up to the line that ends its start.
core::Task<std::map<std::string, std::string>> read_at_start(ConsoleReceiver& console) {
  constexpr std::string_view kRead = "standin: read server.properties ";
  std::map<std::string, std::string> read;
  for (;;) {
    auto got = co_await console.recv();
    if (got.is_closed()) co_return read;
    if (!got) continue;
    if (const auto at = got->find(kRead); at != std::string::npos) {
      const std::string line = got->substr(at + kRead.size());
      const auto equals = line.find('=');
      read[line.substr(0, equals)] = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    }
    if (got->find("Done (") != std::string::npos) co_return read;
  }
}

// The game writes server.properties back from what it read at its start:
// at every start and whenever a command changes one of its settings
// ("whitelist on", which every private-mode change sends). A change made
// while the server runs or starts is read by the game at its next start
// all the same: the view distance, and LAN mode closed. (A whitelist typed
// in the console is a settings change of its own, so the dashboard shows it
// and the game reads it at that start.)
TEST_F(SettingsChange, WhatTheGameReadsAtItsNextStartIsWhatTheDashboardShows) {
  enum class When { running, starting };
  struct Case {
    const char* what;
    When when;
    // The change, made while the server runs or starts.
    std::function<void(ServerManager&, ServerId)> change;
    // Then, while it runs, what makes the game write its settings back.
    std::string then;
    std::map<std::string, std::string> read;  // at the next start
  };
  const auto view_20 = [this](ServerManager& manager, ServerId id) {
    ServerConfigPatch patch;
    patch.view_distance = 20;
    const auto changed = run(runtime_, manager.update_settings(id, patch));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(changed->restart_recommended);
    EXPECT_EQ(value_of(read_entry(changed->dir / "server.properties"), "view-distance"), "20");
  };
  const auto lan_closed = [this](ServerManager& manager, ServerId id) {
    const auto switched = run(runtime_, manager.set_lan_open(id, false));
    ASSERT_TRUE(switched) << switched.error().message;
  };
  const std::vector<Case> cases = {
      {"view distance while running, then private on", When::running, view_20, "private on",
       {{"view-distance", "20"}, {"white-list", "true"}}},
      {"view distance while running, then whitelist on in the console", When::running, view_20, "whitelist on",
       {{"view-distance", "20"}, {"white-list", "true"}}},
      {"LAN closed while running, then private on", When::running, lan_closed, "private on",
       {{"server-ip", "127.0.0.1"}, {"white-list", "true"}, {"view-distance", "10"}}},
      {"view distance while starting, then private on", When::starting, view_20, "private on",
       {{"view-distance", "20"}, {"white-list", "true"}}},
  };
  auto held = std::make_shared<HeldStarts>();
  ManagerServices services;
  services.provisioning = held;
  auto manager = testing::make_manager(runtime_, servers(), services);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = testing::make_server(servers(), "Game");
    testing::prepare_standin_folder(server);
    write_file(properties_of(server), std::string("server-port=0\n") + kProperties);
    write_file(server.dir / "standin-writes-properties", "");
    run(runtime_, manager->upsert(server));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));

    if (c.when == When::starting) held->hold();
    auto starting = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->start(server.id)),
                                          boost::asio::use_future);
    if (c.when == When::starting) {
      ASSERT_TRUE(held->wait_until_held());
      ASSERT_EQ(run(runtime_, manager->get(server.id))->status, ServerStatus::starting);
      c.change(*manager, server.id);
      held->let_go();
    }
    ASSERT_EQ(starting.wait_for(60s), std::future_status::ready);
    auto console = *starting.get();
    ASSERT_TRUE(console) << console.error().message;
    // A change made while the server starts is in the file before the game reads it.
    const auto first = run(runtime_, read_at_start(*console));
    EXPECT_EQ(first.count("view-distance") ? first.at("view-distance") : "<none>",
              c.when == When::starting ? "20" : "10");
    if (c.when == When::running) c.change(*manager, server.id);

    if (c.then == "private on") {
      ServerConfigPatch patch;
      patch.private_mode = true;
      ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, patch)));
    } else {
      const auto typed = run(runtime_, manager->send_typed_command(server.id, c.then));
      ASSERT_TRUE(typed) << typed.error().message;
      EXPECT_EQ(*typed, std::nullopt);
    }
    // The game has written its settings back once it answers.
    ASSERT_TRUE(run(runtime_, testing::wait_for_line(*console, "Whitelist is now turned on")));
    ASSERT_TRUE(run(runtime_, manager->stop(server.id)));

    auto again = run(runtime_, manager->start(server.id));
    ASSERT_TRUE(again) << again.error().message;
    const auto read = run(runtime_, read_at_start(*again));
    for (const auto& [key, value] : c.read) {
      EXPECT_EQ(read.count(key) ? read.at(key) : "<none>", value) << key << " read at the next start";
    }
    EXPECT_EQ(read.count("motd") ? read.at("motd") : "<none>", "Kept");
    const auto record = run(runtime_, manager->get(server.id))->config;
    EXPECT_EQ(read.at("view-distance"), std::to_string(record.view_distance));
    EXPECT_EQ(read.at("server-ip"), record.lan_open ? "" : "127.0.0.1");
    EXPECT_EQ(read.at("white-list"), record.private_mode ? "true" : "false");
    EXPECT_EQ(marks().size(), 0U);
    ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  }
}

// Another program saves server.properties as the game and plugins do: it
// reads the file, truncates it, and writes what it read 1 to 3 ms later,
// with at least 250 ms between its saves, while settings change again and
// again. A rewrite that finds the file empty reads it again a moment later,
// so no change answered 200 put a file without the user's keys in place:
// once the program has stopped and one more change is made, every key of
// the user's is there (a file that lost them would have been saved again
// without them).
TEST_F(SettingsChange, AWriterThatTruncatesAndWritesLaterLosesNoKeyBehindA200) {
  const std::string users = "server-port=25566\nmotd=Kept\nlevel-seed=42\nlevel-name=world\n";
  auto manager = open();
  const auto server = add_server(*manager);
  const fs::path file = properties_of(server);
  write_file(file, users + "view-distance=10\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 random(7);
    for (int round = 0; round < 24 && !done; ++round) {
      const std::string text = read_entry(file);
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 3));
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 50));
    }
    done = true;
  });
  int accepted = 0;
  for (int i = 0; i < 5000 && !done; ++i) {
    ServerConfigPatch patch;
    patch.view_distance = static_cast<std::uint8_t>(2 + i % 30);
    const auto answered = run(runtime_, manager->update_settings(server.id, patch));
    if (answered) {
      ++accepted;
    } else {
      EXPECT_EQ(answered.error().message,
                "the change was not saved: server.properties kept changing while it was rewritten; try again");
    }
  }
  done = true;
  writer.join();
  EXPECT_GT(accepted, 0);

  ServerConfigPatch last;
  last.view_distance = 7;
  ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, last)));
  const std::string text = read_entry(file);
  for (const auto& [key, value] : {std::pair{"server-port", "25566"}, std::pair{"motd", "Kept"},
                                   std::pair{"level-seed", "42"}, std::pair{"level-name", "world"}}) {
    EXPECT_EQ(value_of(text, key), std::optional<std::string>(value)) << text;
  }
  EXPECT_EQ(value_of(text, "view-distance"), "7");
}

// The servers folder on a small disk that fills and empties while changes
// come at once: two identical ones (private mode on and view distance 20),
// or three of different kinds (the view distance, private mode, LAN mode
// closed). A change is staged, then committed, then renamed into place, so a
// full disk refuses it before anything is seen: after each round
// registry.json and server.properties agree on every key the settings own,
// what a 200 set is in both, what a 400 asked is in neither (unless another
// change that set it was answered 200), no mark is left, and no answer says
// that the change comes at the next start.
TEST_F(SettingsChange, AChangeOnADiskThatFillsAndEmptiesIsInBothFilesOrInNeither) {
  const fs::path servers_dir = servers();
  fs::create_directories(servers_dir);
  const auto ran = test::on_small_disk(servers_dir, "size=192k", [&] {
    core::Runtime runtime{2};
    auto server = testing::make_server(servers_dir, "Flapping");
    write_file(properties_of(server), kProperties);
    auto manager = testing::make_manager(runtime, servers_dir);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));

    // Fills the disk and empties it again, by moments of 0 to 2 ms. A pause
    // asked for is taken once the disk is empty (`paused` reaches `pause`).
    std::atomic<bool> flapping{false};
    std::atomic<bool> over{false};
    std::atomic<int> pause{0};
    std::atomic<int> paused{0};
    std::thread filler([&] {
      const fs::path filler_file = servers_dir / "filler";
      const std::string block(4096, 'x');
      std::mt19937 random(11);
      while (!over) {
        if (!flapping) {
          ::truncate(filler_file.c_str(), 0);
          paused = pause.load();
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const int fd = ::open(filler_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          while (::write(fd, block.data(), block.size()) > 0) {
          }
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        ::truncate(filler_file.c_str(), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
      ::truncate(filler_file.c_str(), 0);
    });
    // Joined also when an assertion ends the work early.
    struct Joined {
      std::atomic<bool>& over;
      std::thread& thread;
      ~Joined() {
        over = true;
        if (thread.joinable()) thread.join();
      }
    } joined{over, filler};
    const auto registered = [&]() -> std::optional<ServerConfig> {
      auto records = codec::read<std::unordered_map<ServerId, ServerInstance>>(read_entry(servers_dir / "registry.json"));
      if (!records || !records->contains(server.id)) return std::nullopt;
      return records->at(server.id).config;
    };

    struct Asked {
      std::optional<std::uint8_t> view;
      std::optional<bool> private_mode;
      std::optional<bool> lan_open;
    };
    int refused = 0;
    int accepted = 0;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool identical = round % 2 == 0;
      ASSERT_TRUE(testing::eventually([&] { return paused.load() == pause.load(); }));
      ServerConfigPatch reset;
      reset.private_mode = false;
      reset.view_distance = 12;
      ASSERT_TRUE(run(runtime, manager->update_settings(server.id, reset)));
      ASSERT_TRUE(run(runtime, manager->set_lan_open(server.id, true)));

      std::vector<Asked> asked;
      std::vector<std::future<std::optional<core::Status>>> answers;
      const auto ask_settings = [&](Asked wanted) {
        ServerConfigPatch patch;
        if (wanted.view) patch.view_distance = *wanted.view;
        if (wanted.private_mode) patch.private_mode = *wanted.private_mode;
        auto change = [](ServerManager& m, ServerId id, ServerConfigPatch p) -> core::Task<core::Status> {
          auto changed = co_await m.update_settings(id, std::move(p));
          if (!changed) co_return changed.error();
          co_return core::success();
        };
        asked.push_back(wanted);
        answers.push_back(boost::asio::co_spawn(runtime.executor(), testing::wrapped(change(*manager, server.id, patch)),
                                                boost::asio::use_future));
      };
      flapping = true;
      if (identical) {
        ask_settings({20, true, std::nullopt});
        ask_settings({20, true, std::nullopt});
      } else {
        ask_settings({20, std::nullopt, std::nullopt});
        ask_settings({std::nullopt, true, std::nullopt});
        asked.push_back({std::nullopt, std::nullopt, false});
        answers.push_back(boost::asio::co_spawn(runtime.executor(),
                                                testing::wrapped(manager->set_lan_open(server.id, false)),
                                                boost::asio::use_future));
      }
      std::vector<bool> ok;
      for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        const core::Status status = *answer.get();
        ok.push_back(static_cast<bool>(status));
        if (!status) {
          ++refused;
          EXPECT_THAT(status.error().message, ::testing::StartsWith("the change was not saved: "));
          EXPECT_THAT(status.error().message, ::testing::Not(::testing::HasSubstr("next start")));
        } else {
          ++accepted;
        }
      }
      flapping = false;
      const int asked_pause = ++pause;
      ASSERT_TRUE(testing::eventually([&] { return paused.load() >= asked_pause; }));

      const auto saved = registered();
      ASSERT_TRUE(saved);
      const std::string text = read_entry(properties_of(server));
      EXPECT_EQ(value_of(text, "view-distance"), std::to_string(saved->view_distance)) << text;
      EXPECT_EQ(value_of(text, "simulation-distance"), std::to_string(saved->simulation_distance)) << text;
      EXPECT_EQ(value_of(text, "difficulty"), saved->difficulty) << text;
      EXPECT_EQ(value_of(text, "white-list"), saved->private_mode ? "true" : "false") << text;
      EXPECT_EQ(value_of(text, "server-ip"), saved->lan_open ? "" : "127.0.0.1") << text;
      EXPECT_EQ(value_of(text, "motd"), "Kept") << text;
      EXPECT_EQ(run(runtime, manager->get(server.id))->config, *saved);
      // What each asked is there exactly when a change that asked it was answered 200.
      bool view_set = false;
      bool private_set = false;
      bool lan_closed = false;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!ok[i]) continue;
        view_set = view_set || asked[i].view.has_value();
        private_set = private_set || asked[i].private_mode.has_value();
        lan_closed = lan_closed || asked[i].lan_open.has_value();
      }
      EXPECT_EQ(saved->view_distance, view_set ? 20U : 12U);
      EXPECT_EQ(saved->private_mode, private_set);
      EXPECT_EQ(saved->lan_open, !lan_closed);
      EXPECT_EQ(registry::marks_in(servers_dir).size(), 0U);
    }
    over = true;
    filler.join();
    // The disk did refuse changes, and let others through.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
    testing::let_go(manager, "the manager");
  });
  if (ran == test::SmallDiskRun::unavailable) GTEST_SKIP() << "this system lets no test mount a file system";
  EXPECT_EQ(ran, test::SmallDiskRun::passed);
}

// A deletion of a server whose folder is gone while registry.json cannot be
// saved is refused and keeps the server listed, also after a restart; once
// the save works, it goes.
TEST_F(SettingsChange, ADeletionThatCannotBeSavedKeepsTheServer) {
  std::atomic<bool> writable{true};
  ManagerOptions options;
  options.before_registry_rename = [&writable](const fs::path&) -> core::Status {
    if (writable) return core::success();
    return core::Error("No space left on device");
  };
  auto manager = open(options);
  const auto server = add_server(*manager);
  fs::remove_all(server.dir);
  writable = false;
  const auto refused = run(runtime_, manager->remove(server.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "could not delete the server: registry.json could not be saved (No space left on device); nothing of it "
            "was deleted");
  EXPECT_TRUE(run(runtime_, manager->get(server.id)));
  EXPECT_EQ(run(runtime_, manager->get(server.id))->status, ServerStatus::offline);
  testing::let_go(manager, "the manager");
  manager = open(options);
  EXPECT_TRUE(run(runtime_, manager->get(server.id)));
  writable = true;
  ASSERT_TRUE(run(runtime_, manager->remove(server.id)));
  EXPECT_FALSE(run(runtime_, manager->get(server.id)));
  testing::let_go(manager, "the manager");
  manager = open(options);
  EXPECT_FALSE(run(runtime_, manager->get(server.id)));
}

// The options of a manager whose servers run the stand-in: a stop is seen
// within a tenth of a second, and one the game ignores is ended by force
// half a second later.
ManagerOptions quick_options() {
  ManagerOptions options;
  options.watch_period = 100ms;
  options.stop_check_period = 100ms;
  options.stop_checks = 5;
  return options;
}

// A registered Java server whose stand-in writes server.properties as the
// game does, listening on any free port, saved.
ServerInstance add_game(SettingsChange& test, ServerManager& manager, core::Runtime& runtime,
                        const std::string& properties = kProperties) {
  (void)test;
  auto server = testing::make_server(manager.servers_dir(), "Game");
  testing::prepare_standin_folder(server);
  write_file(server.dir / "server.properties", "server-port=0\n" + properties);
  write_file(server.dir / "standin-writes-properties", "");
  run(runtime, manager.upsert(server));
  EXPECT_TRUE(run(runtime, manager.save_registry()));
  return server;
}

// The console lines the server printed in answer to the commands sent so
// far: a marker is said, and the lines before its echo are returned.
std::vector<std::string> answered(core::Runtime& runtime, ServerManager& manager, ServerId id,
                                  ConsoleReceiver& console) {
  static std::atomic<int> markers{0};
  const std::string marker = "marker-" + std::to_string(++markers);
  EXPECT_TRUE(run(runtime, manager.send_command(id, "say " + marker)));
  return run(runtime, testing::lines_until(console, marker));
}

// The state the game's last answer to "whitelist on|off" among `lines`
// left it in ("on", "off"), or none.
std::optional<std::string> last_whitelist_answer(const std::vector<std::string>& lines) {
  std::optional<std::string> state;
  for (const auto& line : lines) {
    for (const char* answer : {"Whitelist is now turned ", "Whitelist is already turned "}) {
      if (const auto at = line.find(answer); at != std::string::npos) state = line.substr(at + std::strlen(answer));
    }
  }
  return state;
}

// Starts the server: its console, and what its game read at that start.
using GameRead = std::map<std::string, std::string>;
std::pair<ConsoleReceiver, GameRead> started(core::Runtime& runtime, ServerManager& manager, ServerId id) {
  auto console = run(runtime, manager.start(id));
  if (!console) throw std::runtime_error("the start failed: " + console.error().message);
  auto read = run(runtime, read_at_start(*console));
  return {std::move(*console), std::move(read)};
}

// The console's allow-list commands are taken as the game takes them: the
// edition's word (in lower case, or for Paper in any case and also as
// "minecraft:whitelist"), after at most one "/", one space and "on" or
// "off", and nothing else.
TEST(TypedAllowList, OnlyTheGamesOwnFormsSwitchIt) {
  struct Case {
    Edition edition;
    const char* typed;
    std::optional<bool> on;
    CommandWords words = CommandWords::as_written;
  };
  const std::vector<Case> cases = {
      {Edition::java, "whitelist on", true},
      {Edition::java, "whitelist off", false},
      {Edition::java, "/whitelist on", true},
      {Edition::javageyser, "/whitelist off", false},
      {Edition::bedrock, "allowlist on", true},
      {Edition::bedrock, "/allowlist off", false},
      {Edition::java, "//whitelist on", std::nullopt},
      {Edition::java, "Whitelist on", std::nullopt},
      {Edition::java, "whitelist ON", std::nullopt},
      {Edition::java, "whitelist  on", std::nullopt},
      {Edition::java, " whitelist on", std::nullopt},
      {Edition::java, "whitelist on ", std::nullopt},
      {Edition::java, "whitelist\ton", std::nullopt},
      {Edition::java, "whitelist on now", std::nullopt},
      {Edition::java, "whitelist", std::nullopt},
      {Edition::java, "whitelist add on", std::nullopt},
      {Edition::java, "allowlist on", std::nullopt},
      {Edition::bedrock, "whitelist on", std::nullopt},
      {Edition::java, "/ whitelist on", std::nullopt},
      {Edition::java, "minecraft:whitelist on", std::nullopt},
      {Edition::java, "Whitelist on", true, CommandWords::bukkit},
      {Edition::javageyser, "/WHITELIST off", false, CommandWords::bukkit},
      {Edition::java, "/minecraft:whitelist on", true, CommandWords::bukkit},
      {Edition::java, "Minecraft:Whitelist off", false, CommandWords::bukkit},
      {Edition::java, "whitelist ON", std::nullopt, CommandWords::bukkit},
      {Edition::java, "whitelist  on", std::nullopt, CommandWords::bukkit},
      {Edition::java, "bukkit:whitelist on", std::nullopt, CommandWords::bukkit},
      {Edition::java, "minecraft:whitelistx on", std::nullopt, CommandWords::bukkit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.typed + "\" on " + codec::write_compact(c.edition));
    EXPECT_EQ(typed_allow_list(c.edition, c.typed, c.words), c.on);
  }
}

// The owner's "whitelist on" in the console is a settings change of private
// mode made before the command is sent: the record and the file say it, the
// game reads it at its next start, and so it stays after a change made
// while the server runs. "whitelist off" turns the waiting players away.
// Nothing is committed and nothing sent when registry.json cannot keep the
// change, once the stop has been written, or when the server does not run.
TEST_F(SettingsChange, AnAllowListTypedInTheConsoleIsASettingsChange) {
  std::atomic<bool> unwritable{false};
  ManagerOptions options = quick_options();
  options.before_registry_rename = [&unwritable](const fs::path&) -> core::Status {
    if (unwritable) return core::Error("No space left on device");
    return core::success();
  };
  auto manager = open(options);
  const auto server = add_game(*this, *manager, runtime_);
  auto start = [&] { return started(runtime_, *manager, server.id); };
  auto typed = [&](const char* command) { return run(runtime_, manager->send_typed_command(server.id, command)); };
  auto [console, read] = start();
  EXPECT_EQ(read.at("white-list"), "false");

  const auto on = typed("whitelist on");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(*on, std::nullopt);
  EXPECT_TRUE(run(runtime_, manager->get(server.id))->config.private_mode);
  EXPECT_TRUE(on_disk(server.id)->config.private_mode);
  EXPECT_EQ(last_whitelist_answer(answered(runtime_, *manager, server.id, console)), "on");
  // The game's write-back, then the program's.
  EXPECT_TRUE(testing::eventually([&] { return value_of(read_entry(properties_of(server)), "motd") == "Kept"; }));
  EXPECT_EQ(value_of(read_entry(properties_of(server)), "white-list"), "true");
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  std::tie(console, read) = start();
  EXPECT_EQ(read.at("white-list"), "true");

  SCOPED_TRACE("a change made while the server runs");
  ServerConfigPatch view;
  view.view_distance = 20;
  ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, view)));
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  std::tie(console, read) = start();
  EXPECT_EQ(read.at("white-list"), "true");
  EXPECT_EQ(read.at("view-distance"), "20");
  EXPECT_TRUE(run(runtime_, manager->get(server.id))->config.private_mode);

  SCOPED_TRACE("whitelist off");
  ASSERT_TRUE(run(runtime_, manager->registry().update_live(
      server.id, [](ServerInstance& record) { record.pending_join_requests = {"Alex", "Steve"}; })));
  const auto off = typed("/whitelist off");
  ASSERT_TRUE(off) << off.error().message;
  const auto opened = run(runtime_, manager->get(server.id));
  EXPECT_FALSE(opened->config.private_mode);
  EXPECT_TRUE(opened->pending_join_requests.empty());
  EXPECT_EQ(last_whitelist_answer(answered(runtime_, *manager, server.id, console)), "off");

  SCOPED_TRACE("registry.json cannot be written");
  unwritable = true;
  const auto unsaved = typed("whitelist on");
  unwritable = false;
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "the change was not saved: registry.json could not be written (No space left on device)");
  EXPECT_FALSE(run(runtime_, manager->get(server.id))->config.private_mode);
  EXPECT_EQ(value_of(read_entry(properties_of(server)), "white-list"), "false");
  EXPECT_EQ(last_whitelist_answer(answered(runtime_, *manager, server.id, console)), std::nullopt);

  SCOPED_TRACE("the stop written");
  ASSERT_TRUE(run(runtime_, manager->send_command(server.id, "standin hang")));
  ASSERT_TRUE(run(runtime_, manager->send_command(server.id, "stop")));
  const auto stopping = typed("whitelist on");
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().message, "server is stopping");
  EXPECT_FALSE(run(runtime_, manager->get(server.id))->config.private_mode);
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));

  SCOPED_TRACE("no process");
  const auto offline = typed("whitelist on");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "server is not running");
  EXPECT_FALSE(run(runtime_, manager->get(server.id))->config.private_mode);
  EXPECT_FALSE(on_disk(server.id)->config.private_mode);
  EXPECT_EQ(value_of(read_entry(properties_of(server)), "white-list"), "false");
}

// Paper looks a command up by its first word in any case and knows the
// vanilla ones as "minecraft:NAME" too, so a whitelist typed so switches its
// game's allow list: it is a settings change as the plain form is, and the
// game reads it at its next start.
TEST_F(SettingsChange, AnAllowListTypedAsPaperReadsItIsASettingsChange) {
  auto manager = open(quick_options());
  auto server = add_game(*this, *manager, runtime_);
  server.config.loader = Loader::paper;
  run(runtime_, manager->upsert(server));
  ConsoleReceiver console = started(runtime_, *manager, server.id).first;
  for (const auto& [typed, on] : {std::pair{"Whitelist on", true}, {"/minecraft:whitelist off", false}, {"WHITELIST on", true}}) {
    SCOPED_TRACE(typed);
    const auto answer = run(runtime_, manager->send_typed_command(server.id, typed));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(run(runtime_, manager->get(server.id))->config.private_mode, on);
    EXPECT_EQ(last_whitelist_answer(answered(runtime_, *manager, server.id, console)), on ? "on" : "off");
  }
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  EXPECT_EQ(started(runtime_, *manager, server.id).second.at("white-list"), "true");
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
}

// A typed switch saved whose command the game does not take in time (its
// input is full while it reads nothing) says so in its answer; the change
// stays, with its mark, and the game reads it at its next start. A Bedrock
// server's "allowlist on" is a settings change alike.
TEST_F(SettingsChange, ATypedSwitchSavedButNotSentIsTakenAtTheNextStart) {
  ManagerOptions options = quick_options();
  options.command_write_limit = 300ms;
  auto manager = open(options);
  const auto server = add_game(*this, *manager, runtime_);
  ConsoleReceiver console = started(runtime_, *manager, server.id).first;
  ASSERT_TRUE(run(runtime_, manager->send_command(server.id, "standin deaf 2000")));
  // More than the pipe holds, so that the next command cannot be written.
  (void)run(runtime_, manager->send_command(server.id, "say " + std::string(1 << 20, 'x')));
  const auto typed = run(runtime_, manager->send_typed_command(server.id, "whitelist on"));
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_TRUE(*typed);
  EXPECT_THAT(**typed, ::testing::StartsWith("the change was saved; the command could not be sent ("));
  EXPECT_THAT(**typed, ::testing::EndsWith("), so the game takes it at its next start"));
  EXPECT_TRUE(run(runtime_, manager->get(server.id))->config.private_mode);
  EXPECT_EQ(marks().size(), 1U);
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  EXPECT_EQ(started(runtime_, *manager, server.id).second.at("white-list"), "true");
  EXPECT_EQ(marks().size(), 0U);
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));

  SCOPED_TRACE("Bedrock");
  auto bedrock = testing::make_server(servers(), "Bedrock", Edition::bedrock);
  fs::create_directories(bedrock.dir);
  fs::copy_file(HQ_STANDIN_BEDROCK, bedrock.dir / "bedrock_server");
  write_file(properties_of(bedrock), "server-port=0\nserver-portv6=0\nallow-list=false\n");
  run(runtime_, manager->upsert(bedrock));
  ASSERT_TRUE(run(runtime_, manager->start(bedrock.id)));
  const auto allowed = run(runtime_, manager->send_typed_command(bedrock.id, "allowlist on"));
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_TRUE(run(runtime_, manager->get(bedrock.id))->config.private_mode);
  EXPECT_EQ(value_of(read_entry(properties_of(bedrock)), "allow-list"), "true");
  ASSERT_TRUE(run(runtime_, manager->stop(bedrock.id)));
}

// Private mode switched twice, one change right after the other, while the
// server runs (on then off, off then on): the commands follow the record as
// it stands when they are sent, so the last one the game took says what the
// record says, and so does the file once the game's write-back is over.
TEST_F(SettingsChange, TwoQuickPrivateSwitchesLeaveTheGameAsTheRecord) {
  auto manager = open(quick_options());
  const auto server = add_game(*this, *manager, runtime_);
  ConsoleReceiver console = started(runtime_, *manager, server.id).first;
  const auto switched = [&](bool on) {
    ServerConfigPatch patch;
    patch.private_mode = on;
    return boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(server.id, patch)),
                                 boost::asio::use_future);
  };
  for (const auto& [first, second] : {std::pair{true, false}, {false, true}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string(first ? "on" : "off") + " then " + (second ? "on" : "off"));
    auto a = switched(first);
    auto b = switched(second);
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(*a.get());
    ASSERT_TRUE(*b.get());
    // Either may have been committed last.
    const bool record = run(runtime_, manager->get(server.id))->config.private_mode;
    EXPECT_EQ(last_whitelist_answer(answered(runtime_, *manager, server.id, console)), record ? "on" : "off");
    EXPECT_TRUE(testing::eventually([&] {
      return value_of(read_entry(properties_of(server)), "white-list") == (record ? "true" : "false");
    })) << read_entry(properties_of(server));
  }
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
}

// Private mode switched on while the server runs keeps its mark; after the
// stop an upload gives the view distance and the difficulty but no allow
// list: the record takes the upload's two, and the next start, which writes
// the marked keys before the game reads the file, leaves the game reading
// them with the allow list on, as the dashboard shows.
TEST_F(SettingsChange, AnUploadAfterAChangeMadeWhileRunningIsWhatTheNextStartReads) {
  auto manager = open(quick_options());
  const auto server = add_game(*this, *manager, runtime_);
  ConsoleReceiver console = started(runtime_, *manager, server.id).first;
  ServerConfigPatch patch;
  patch.private_mode = true;
  ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, patch)));
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  ASSERT_EQ(marks().size(), 1U);

  Uploaded content("server-port=0\nmotd=Mine\nview-distance=6\ndifficulty=hard\n");
  ASSERT_TRUE(run(runtime_, manager->upload_file(server.id, "", std::string(properties::kFileName), content)));
  auto shown = run(runtime_, manager->get(server.id));
  EXPECT_EQ(shown->config.view_distance, 6U);
  EXPECT_EQ(shown->config.difficulty, "hard");
  EXPECT_TRUE(shown->config.private_mode);
  const GameRead read = started(runtime_, *manager, server.id).second;
  EXPECT_EQ(read.at("view-distance"), "6");
  EXPECT_EQ(read.at("difficulty"), "hard");
  EXPECT_EQ(read.at("white-list"), "true");
  EXPECT_EQ(read.at("motd"), "Mine");
  shown = run(runtime_, manager->get(server.id));
  EXPECT_EQ(shown->config.view_distance, 6U);
  EXPECT_EQ(shown->config.difficulty, "hard");
  EXPECT_TRUE(marks().empty());
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
}

// An upload of server.properties while the server runs (a change the game
// takes at its next start, so a restart is advised), then private mode
// on: the game answers "whitelist on" by writing back the file it read at
// its start, and the program puts back what it placed last, the upload's
// lines with the record's keys, once the game has answered. The game reads
// them at its next start.
TEST_F(SettingsChange, TheProgramsOwnAllowListCommandNeverUndoesAnUpload) {
  auto manager = open(quick_options());
  const auto server = add_game(*this, *manager, runtime_);
  ConsoleReceiver console = started(runtime_, *manager, server.id).first;
  Uploaded content("server-port=0\nmotd=Uploaded while running\nspawn-protection=0\n");
  ASSERT_TRUE(run(runtime_, manager->upload_file(server.id, "", std::string(properties::kFileName), content)));
  const auto uploaded = run(runtime_, manager->get(server.id));
  EXPECT_TRUE(uploaded->restart_recommended);
  EXPECT_EQ(uploaded->restart_reason, "A server.properties change needs a restart to take effect.");
  ServerConfigPatch patch;
  patch.private_mode = true;
  ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, patch)));
  ASSERT_TRUE(run(runtime_, testing::wait_for_line(console, "Whitelist is now turned on")));
  ASSERT_TRUE(testing::eventually([&] {
    return value_of(read_entry(properties_of(server)), "motd") == "Uploaded while running";
  })) << read_entry(properties_of(server));
  const std::string text = read_entry(properties_of(server));
  EXPECT_EQ(value_of(text, "spawn-protection"), "0");
  EXPECT_EQ(value_of(text, "white-list"), "true");
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
  const GameRead read = started(runtime_, *manager, server.id).second;
  EXPECT_EQ(read.at("motd"), "Uploaded while running");
  EXPECT_EQ(read.at("spawn-protection"), "0");
  EXPECT_EQ(read.at("white-list"), "true");
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));
}

// While the server runs, a server.properties that reads empty may be one its
// game has truncated and not yet written: a change then is refused with
// nothing committed, and the next one, once the file is back, keeps every
// key of the user's. With no process running an empty file is empty, and a
// change writes the owned keys into it.
TEST_F(SettingsChange, AnEmptyFileWhileTheServerRunsIsNotTakenForAnEmptyOne) {
  const std::string users = "server-port=0\nmotd=Kept\nlevel-seed=42\n";
  auto manager = open(quick_options());
  auto server = testing::make_server(servers(), "Writing");
  testing::prepare_standin_folder(server);
  write_file(properties_of(server), users);
  run(runtime_, manager->upsert(server));
  auto console = run(runtime_, manager->start(server.id));
  ASSERT_TRUE(console);
  // The game has read its file (and listens on the port it names) before
  // the file is truncated.
  ASSERT_TRUE(run(runtime_, testing::wait_for_line(*console, "Done (")));

  {
    std::ofstream truncated(properties_of(server), std::ios::binary | std::ios::trunc);
  }
  ServerConfigPatch patch;
  patch.view_distance = 20;
  const auto refused = run(runtime_, manager->update_settings(server.id, patch));
  write_file(properties_of(server), users);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the change was not saved: server.properties was empty while the server may have been writing it; try "
            "again, or stop the server first");
  EXPECT_EQ(run(runtime_, manager->get(server.id))->config.view_distance, 10U);
  EXPECT_EQ(marks().size(), 0U);
  const auto again = run(runtime_, manager->update_settings(server.id, patch));
  ASSERT_TRUE(again) << again.error().message;
  std::string text = read_entry(properties_of(server));
  EXPECT_EQ(value_of(text, "motd"), "Kept") << text;
  EXPECT_EQ(value_of(text, "level-seed"), "42") << text;
  EXPECT_EQ(value_of(text, "view-distance"), "20") << text;
  ASSERT_TRUE(run(runtime_, manager->stop(server.id)));

  SCOPED_TRACE("no process");
  {
    std::ofstream truncated(properties_of(server), std::ios::binary | std::ios::trunc);
  }
  patch.view_distance = 12;
  ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, patch)));
  EXPECT_EQ(read_entry(properties_of(server)),
            "view-distance=12\nsimulation-distance=10\ndifficulty=normal\nwhite-list=false\n");
}

// The kinds of the marks left, each once, settings first.
std::vector<registry::MarkKind> kinds_left(const std::vector<registry::Mark>& marks) {
  std::vector<registry::MarkKind> kinds;
  for (const auto kind : {registry::MarkKind::settings, registry::MarkKind::lan}) {
    for (const auto& mark : marks) {
      if (mark.kind == kind) {
        kinds.push_back(kind);
        break;
      }
    }
  }
  return kinds;
}

// A Files-tab upload of the server's own server.properties while no process
// runs, and a file of its folder enabled onto that name, are settings
// changes: the file is what was given, the record takes the owned keys the
// game reads from it (bounded as a start bounds them) and keeps its value
// for a key the file lacks or holds in a form it cannot take, and a kind's
// mark stays, for the next start to write the record's keys, exactly when
// the file does not hold every key of the kind in a form the record takes.
TEST_F(SettingsChange, AnUploadOfServerPropertiesIsASettingsChange) {
  using registry::MarkKind;
  struct Case {
    const char* what;
    Edition edition;
    std::string text;
    ServerConfig expected;  // of the fields below only
    std::vector<MarkKind> marks;
  };
  const auto config = [](std::uint8_t view, std::uint8_t simulation, std::string difficulty, bool on, bool open) {
    ServerConfig expected;
    expected.view_distance = view;
    expected.simulation_distance = simulation;
    expected.difficulty = std::move(difficulty);
    expected.private_mode = on;
    expected.lan_open = open;
    return expected;
  };
  const ServerConfig unchanged = config(10, 10, "normal", false, true);
  const std::vector<Case> cases = {
      {"every owned key", Edition::java,
       "motd=Mine\nview-distance=6\nsimulation-distance=8\ndifficulty=hard\nwhite-list=true\nserver-ip=127.0.0.1\n",
       config(6, 8, "hard", true, false), {}},
      {"two keys", Edition::java, "view-distance=6\ndifficulty=hard\n", config(6, 10, "hard", false, true),
       {MarkKind::settings, MarkKind::lan}},
      {"no LAN key", Edition::java, "view-distance=7\nsimulation-distance=7\ndifficulty=easy\nwhite-list=true\n",
       config(7, 7, "easy", true, true), {MarkKind::lan}},
      {"nothing the record owns", Edition::java, "motd=Only this\n", unchanged, {MarkKind::settings, MarkKind::lan}},
      {"forms the record cannot take", Edition::java,
       "view-distance=far\nsimulation-distance=-4\ndifficulty=Hard\nwhite-list=yes\nserver-ip=192.168.1.5\n", unchanged,
       {MarkKind::settings, MarkKind::lan}},
      {"numbers beyond what the game plays, and an old difficulty number", Edition::java,
       "view-distance=99\nsimulation-distance=+1\ndifficulty=3\nwhite-list=TRUE\nserver-ip=\n",
       config(32, 2, "hard", true, true), {}},
      {"a byte order mark, continued and duplicate lines, carriage returns, other separators", Edition::java,
       "\xEF\xBB\xBFview-distance=5\r\nview-distance=9\rdifficulty=ea\\\r\n   sy\rwhite-list = true\r"
       "simulation-distance:\\\n  12\rserver-ip 127.0.0.1\r",
       config(9, 12, "easy", true, false), {}},
      {"a malformed escape, which the game cannot read", Edition::java,
       "motd=\\u12G4\nview-distance=6\nsimulation-distance=8\ndifficulty=hard\nwhite-list=true\nserver-ip=\n",
       unchanged, {MarkKind::settings, MarkKind::lan}},
      {"Bedrock's keys", Edition::bedrock, "view-distance=20\ntick-distance=6\ndifficulty=peaceful\nallow-list=true\n",
       config(20, 6, "peaceful", true, true), {}},
      {"Bedrock, numbers beyond what it plays and Java's keys", Edition::bedrock,
       "view-distance=2\ntick-distance=40\nsimulation-distance=6\ndifficulty=2\nwhite-list=true\n",
       config(5, 12, "normal", false, true), {MarkKind::settings}},
  };
  auto manager = open();
  const auto java = add_server(*manager);
  auto bedrock = testing::make_server(servers(), "Bedrock", Edition::bedrock);
  write_file(properties_of(bedrock), "allow-list=false\n");
  run(runtime_, manager->upsert(bedrock));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerInstance& server = c.edition == Edition::bedrock ? bedrock : java;
    ServerConfigPatch reset;
    reset.view_distance = 10;
    reset.simulation_distance = 10;
    reset.difficulty = "normal";
    reset.private_mode = false;
    ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, reset)));
    if (c.edition != Edition::bedrock) {
      ASSERT_TRUE(run(runtime_, manager->set_lan_open(server.id, true)));
    }
    ASSERT_TRUE(marks().empty());

    Uploaded content(c.text);
    const auto uploaded = run(runtime_, manager->upload_file(server.id, "", std::string(properties::kFileName), content));
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    EXPECT_EQ(read_entry(properties_of(server)), c.text);
    for (const auto& record : {run(runtime_, manager->get(server.id)), on_disk(server.id)}) {
      ASSERT_TRUE(record);
      EXPECT_EQ(unsigned{record->config.view_distance}, unsigned{c.expected.view_distance});
      EXPECT_EQ(unsigned{record->config.simulation_distance}, unsigned{c.expected.simulation_distance});
      EXPECT_EQ(record->config.difficulty, c.expected.difficulty);
      EXPECT_EQ(record->config.private_mode, c.expected.private_mode);
      EXPECT_EQ(record->config.lan_open, c.expected.lan_open);
      EXPECT_FALSE(record->restart_recommended);
    }
    EXPECT_EQ(kinds_left(marks()), c.marks);
    for (const auto& mark : marks()) fs::remove(mark.path);
  }

  SCOPED_TRACE("the server folder by other spellings, and a folder inside it");
  fs::create_directory_symlink(".", java.dir / "self");
  struct Spelling {
    const char* dir;
    const char* text;
    unsigned view;  // the record's afterwards
  };
  const std::vector<Spelling> spellings = {
      {"./", "view-distance=5\n", 5}, {"self", "view-distance=6\n", 6}, {"config", "view-distance=3\n", 6}};
  for (const auto& [dir, text, view] : spellings) {
    Uploaded content(text);
    ASSERT_TRUE(run(runtime_, manager->upload_file(java.id, dir, std::string(properties::kFileName), content)));
    EXPECT_EQ(unsigned{run(runtime_, manager->get(java.id))->config.view_distance}, view) << dir;
  }
  EXPECT_EQ(read_entry(java.dir / "config" / "server.properties"), "view-distance=3\n");
  for (const auto& mark : marks()) fs::remove(mark.path);

  SCOPED_TRACE("a file enabled onto the name");
  write_file(java.dir / "server.properties.disabled", "view-distance=4\ndifficulty=peaceful\n");
  const auto enabled = run(runtime_, manager->set_file_enabled(java.id, "server.properties.disabled", true));
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(read_entry(properties_of(java)), "view-distance=4\ndifficulty=peaceful\n");
  EXPECT_FALSE(fs::exists(java.dir / "server.properties.disabled"));
  EXPECT_EQ(run(runtime_, manager->get(java.id))->config.view_distance, 4U);
  EXPECT_EQ(on_disk(java.id)->config.difficulty, "peaceful");
  EXPECT_EQ(kinds_left(marks()), (std::vector<MarkKind>{MarkKind::settings, MarkKind::lan}));
  for (const auto& mark : marks()) fs::remove(mark.path);

  SCOPED_TRACE("what is no server.properties");
  const std::string before = read_entry(properties_of(java));
  Uploaded large("motd=" + std::string(1 << 20, 'x') + "\n");
  const auto too_large = run(runtime_, manager->upload_file(java.id, "", std::string(properties::kFileName), large));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message,
            "the change was not saved: server.properties is larger than 1 MiB, so it cannot be read");
  fs::create_symlink("elsewhere.properties", java.dir / "server.properties.disabled");
  write_file(java.dir / "elsewhere.properties", "view-distance=3\n");
  const auto linked = run(runtime_, manager->set_file_enabled(java.id, "server.properties.disabled", true));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "the change was not saved: server.properties is not a regular file (a link, FIFO or device), so it "
            "cannot be read");
  EXPECT_EQ(read_entry(properties_of(java)), before);
  EXPECT_TRUE(fs::is_symlink(java.dir / "server.properties.disabled"));
  EXPECT_EQ(run(runtime_, manager->get(java.id))->config.view_distance, 4U);
  EXPECT_TRUE(marks().empty());
  for (const auto& entry : fs::directory_iterator(java.dir)) {
    EXPECT_FALSE(core::reserved::is_reserved(entry.path().filename().string())) << entry.path();
  }
}

// An upload that has sent the first part of its file and sends the end once
// let go.
class HeldUpload final : public files::UploadContent {
 public:
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override {
    if (chunks_++ == 0) co_return std::optional<std::string>("part");
    auto wait = [this] { return testing::eventually([this] { return released_.load(); }); };
    co_await core::spawn_blocking(wait);
    co_return std::optional<std::string>();
  }
  void release() { released_ = true; }

 private:
  int chunks_ = 0;
  std::atomic<bool> released_{false};
};

// What the program is writing and will rename into place never shows in
// the Files tab: the staged rewrite of a settings change held before its
// rename, and an upload half sent. Its other working names stay listed.
TEST_F(SettingsChange, AListingShowsNoFileTheProgramIsStillWriting) {
  std::atomic<bool> staged{false};
  std::atomic<bool> listed{false};
  ManagerOptions options;
  options.before_properties_rename = [&](const fs::path&) -> core::Status {
    staged = true;
    testing::eventually([&] { return listed.load(); });
    return core::success();
  };
  auto manager = open(options);
  const auto server = add_server(*manager);
  const std::string kept = core::reserved::make(core::reserved::kind::kWorldPrevious);
  fs::create_directories(server.dir / kept);
  ServerConfigPatch patch;
  patch.view_distance = 14;
  auto change = boost::asio::co_spawn(runtime_.executor(), testing::wrapped(manager->update_settings(server.id, patch)),
                                      boost::asio::use_future);
  HeldUpload content;
  auto upload = boost::asio::co_spawn(runtime_.executor(),
                                      testing::wrapped(manager->upload_file(server.id, "", "big.bin", content)),
                                      boost::asio::use_future);
  const auto on_disk = [&server](std::string_view kind) {
    for (const auto& entry : fs::directory_iterator(server.dir)) {
      if (core::reserved::kind_of(entry.path().filename().string()) == kind) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] {
    return staged && on_disk(core::reserved::kind::kWrite) && on_disk(core::reserved::kind::kUpload);
  }));
  const auto listing = run(runtime_, manager->list_files(server.id, ""));
  listed = true;
  content.release();
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::string> names;
  for (const auto& entry : *listing) names.push_back(entry.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(kept, "server.jar", "server.properties"));
  ASSERT_EQ(change.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(*change.get());
  ASSERT_EQ(upload.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(*upload.get());
  EXPECT_EQ(read_entry(server.dir / "big.bin"), "part");
}

// A Files-tab deletion of the server's own server.properties, or its
// disabling, leaves the record as it is, and the next start writes the
// record's keys into the file before the game reads it: the game plays the
// allow list and the difficulty the dashboard shows, not its defaults.
TEST_F(SettingsChange, ARemovedServerPropertiesComesBackWithTheRecordsKeys) {
  auto manager = open();
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "disabled");
    const auto server = add_server(*manager);
    ServerConfigPatch patch;
    patch.private_mode = true;
    patch.difficulty = "hard";
    ASSERT_TRUE(run(runtime_, manager->update_settings(server.id, patch)));
    const std::string name(properties::kFileName);
    if (deleted) {
      ASSERT_TRUE(run(runtime_, manager->delete_file(server.id, name)));
    } else {
      ASSERT_TRUE(run(runtime_, manager->set_file_enabled(server.id, name, false)));
    }
    EXPECT_FALSE(fs::exists(properties_of(server)));
    EXPECT_TRUE(run(runtime_, manager->get(server.id))->config.private_mode);

    // A program start finishes the marks as a server start does, before any game reads the file.
    testing::let_go(manager, "the manager");
    manager = open();
    const std::string text = read_entry(properties_of(server));
    EXPECT_EQ(value_of(text, "white-list"), "true") << text;
    EXPECT_EQ(value_of(text, "difficulty"), "hard") << text;
    EXPECT_TRUE(marks().empty());
  }
}

}  // namespace
}  // namespace hq::server
