// Work cut off by a kill: a world import, a restore and an upload killed at
// each of their renames (by strace), then a start on the same data folder;
// the clean-up of a server folder's temporary names; the lock that keeps a
// second running copy away from the first one's servers folder.

#include "manager_fixture.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/files/world_archive.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/unfinished_work.hpp"
#include "support/immutable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using testing::make_manager;
using testing::run;

using Files = std::map<std::string, std::string>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_files(const fs::path& dir, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << content;
  }
}

// The world folders and player lists of a server folder, file by file.
Files world_of(const fs::path& dir) {
  Files files;
  for (const char* top : {"world", "world_nether", "world_the_end"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir / top, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = read_file(it->path());
    }
  }
  if (fs::exists(dir / "ops.json")) files["ops.json"] = read_file(dir / "ops.json");
  return files;
}

// Names of the program's temporary work anywhere in a server folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    const bool temporary = name.starts_with(".upload-") || name.starts_with(".world-") ||
                           name.starts_with(".restore-staging-") || name == backup::kSwapJournalName ||
                           name.starts_with(".incomplete-") || name.ends_with(".part") ||
                           name.find(".tmp-") != std::string::npos;
    if (temporary) found.push_back(fs::relative(it->path(), dir).string());
  }
  return found;
}

bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

enum class Ended { completed, killed, failed };

// Runs the helper under strace, which kills it at the `when`-th call of
// `syscall` (before the call is made).
Ended run_helper(const std::vector<std::string>& args, const std::string& syscall, int when, const fs::path& log) {
  std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                                      "-e", "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when),
                                      HQ_INTERRUPTED_WORK_HELPER};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Ended::failed;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::completed;
  return Ended::failed;
}

class InterruptedWork : public ::testing::Test {
 protected:
  // The data folder every case starts from: two registered servers, the
  // first with a world (`before`) and a base archive of `archived`.
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
    const fs::path servers = template_ / "servers";
    auto first = testing::make_server(servers, "First");
    auto second = testing::make_server(servers, "Second");
    id_ = first.id;
    relative_dir_ = fs::relative(first.dir, template_.path());
    write_files(first.dir, archived_);
    backup::BackupTarget target;
    target.dir = first.dir;
    auto base = backup::create_backup_archive_now(target, false);
    ASSERT_TRUE(base.ok() && base->has_value());
    fs::remove_all(first.dir / "world");
    write_files(first.dir, before_);
    write_files(second.dir, {{"world/level.dat", "second"}});
    fs::create_directories(first.dir / "mods");
    // The archive an import brings: an export of another folder.
    write_files(template_ / "source", imported_);
    auto exported = files::write_world_export(template_ / "source", backup::BackupEdition::java,
                                              backup::Clock::now());
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    std::string bytes(exported->size, '\0');
    ASSERT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    std::ofstream(template_ / "import.zip", std::ios::binary) << bytes;

    auto manager = make_manager(runtime_, servers);
    run(runtime_, manager->upsert(first));
    run(runtime_, manager->upsert(second));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));
  }

  // Kills the helper at each call of each syscall in turn until it gets
  // through; after each kill a start on the same data folder must find the
  // world whole (as before, or as the work leaves it), nothing temporary and
  // both servers.
  void kill_at_every_step(const std::vector<std::string>& args, const Files& after, int& kills,
                          const std::function<void(const fs::path&)>& check = {}) {
    for (const std::string syscall : {"rename", "renameat", "renameat2", "unlink", "unlinkat"}) {
      for (int when = 1;; ++when) {
        SCOPED_TRACE(syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_.path(), data.path(), fs::copy_options::recursive);
        const fs::path dir = data / relative_dir_;
        std::vector<std::string> resolved;
        for (const auto& arg : args) resolved.push_back(arg == "@" ? dir.string() : arg);
        const Ended ended = run_helper(resolved, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");

        auto manager = make_manager(runtime_, data / "servers");
        EXPECT_EQ(run(runtime_, manager->list()).size(), 2U);
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        const Files now = world_of(dir);
        if (check) check(dir);
        if (ended == Ended::completed) {
          EXPECT_EQ(now, after);
          break;
        }
        ++kills;
        EXPECT_TRUE(now == before_ || now == after) << "a world neither as before nor as after";
        ASSERT_LT(when, 200);
      }
    }
  }

  core::Runtime runtime_{2};
  test::TempDir template_;
  ServerId id_;
  fs::path relative_dir_;
  const Files archived_ = {{"world/level.dat", "archived level"}, {"world/region/r.0.0.mca", "archived region"},
                           {"world_nether/DIM-1/region/r.0.0.mca", "archived nether"}, {"ops.json", "[]"}};
  const Files before_ = {{"world/level.dat", "current level"}, {"world/region/r.0.0.mca", "current region"},
                         {"world/region/r.1.0.mca", "current only"},
                         {"world_nether/DIM-1/region/r.0.0.mca", "archived nether"},
                         {"ops.json", R"([{"name":"Steve"}])"}};
  const Files imported_ = {{"world/level.dat", "imported level"}, {"world/data/raids.dat", "imported raids"},
                           {"world_the_end/DIM1/region/r.0.0.mca", "imported end"}, {"ops.json", "[\"imported\"]"}};
};

TEST_F(InterruptedWork, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills);
  EXPECT_GT(kills, 5);
}

TEST_F(InterruptedWork, RestoreKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"restore", "@"}, archived_, kills);
  EXPECT_GT(kills, 5);
}

TEST_F(InterruptedWork, UploadKilledAtEachStep) {
  int kills = 0;
  // The world stays as it is; the upload is there whole or not at all.
  kill_at_every_step({"upload", "@", "mods", "new.jar", "jar bytes"}, before_, kills, [](const fs::path& dir) {
    if (fs::exists(dir / "mods" / "new.jar")) {
      EXPECT_EQ(read_file(dir / "mods" / "new.jar"), "jar bytes");
    }
  });
  EXPECT_GT(kills, 0);
}


TEST(ServerFolderCleanUp, RemovesTheTemporaryNamesOfInterruptedWorkOnly) {
  test::TempDir dir;
  const std::vector<std::string> removed = {
      ".world-upload-0a1b2c3d.zip", ".world-export-0a1b2c3d.zip", ".world-import-Ab12Cd/world/level.dat",
      ".restore-staging-Xy12Zz/ops.json", ".world-previous-Qw12Er/world/level.dat",
      "backups/.incomplete-1234567890.zip.part", "backups/manifest.json.tmp-ab12cd34",
      ".server.properties.tmp-4242-0", ".hollowquill-launch.json.tmp-4242", "hollowquill-icon.tmp-ab12cd34",
      "mods/.upload-0a1b2c3d", "world/datapacks/.upload-89abcdef", "mods/.sodium.jar.123456789.part",
      ".server.jar.0a1b2c3d.part"};
  const std::vector<std::string> kept = {
      "world/level.dat", "mods/sodium.jar", "pre-restore-20260101-000000/world/level.dat",
      "backups/base-20260101-000000.zip", "backups/manifest.json", "mods/.upload-notes.txt", "mods/.hidden.part",
      "mods/.config.v2.part", ".world-upload-notes.txt", "server.properties"};
  for (const auto& name : removed) dir.write(name, "x");
  for (const auto& name : kept) dir.write(name, "x");

  const auto steps = registry::recover_server_folder(dir.path(), {"world", "world_nether", "world_the_end"});
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / ".world-import-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir / ".restore-staging-Xy12Zz"));
  EXPECT_EQ(steps.size(), removed.size());
}

// Without a journal nothing is moved: a world an import had set aside stays
// when the server folder has no world of its own.
TEST(ServerFolderCleanUp, KeepsASetAsideWorldWhenThereIsNoOther) {
  test::TempDir dir;
  dir.write(".world-previous-Qw12Er/world/level.dat", "the only world");
  dir.write("pre-restore-20260101-000000/world/level.dat", "before a restore");
  registry::recover_server_folder(dir.path(), {"world", "world_nether", "world_the_end"});
  EXPECT_EQ(read_file(dir / ".world-previous-Qw12Er/world/level.dat"), "the only world");
  EXPECT_EQ(read_file(dir / "pre-restore-20260101-000000/world/level.dat"), "before a restore");
  EXPECT_FALSE(fs::exists(dir / "world"));
}

// A second manager on a servers folder another one holds leaves its
// leftovers alone; the next start after both are gone removes them.
TEST(ServerFolderCleanUp, OnlyTheHolderOfTheFolderLockCleansUp) {
  core::Runtime runtime{2};
  test::TempDir temp;
  const fs::path servers = temp / "servers";
  fs::create_directories(servers);
  auto first = make_manager(runtime, servers);
  const auto server = testing::make_server(servers, "Held");
  run(runtime, first->upsert(server));
  ASSERT_TRUE(run(runtime, first->save_registry()));
  const fs::path leftover = server.dir / ".world-upload-0a1b2c3d.zip";
  temp.write(fs::relative(leftover, temp.path()), "live upload of the first copy");
  // What a registry load would move aside, had it read the folder.
  temp.write("servers/registry.json", "{ cut off");

  // A second copy gets no state: it is refused before it reads or writes
  // anything in the folder.
  const auto refused = ServersFolderLock::take(servers);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("already running with the servers folder " + servers.string() + ";"),
            std::string::npos)
      << refused.error().message;
  AppStateOptions options;
  options.servers_dir = servers;
  const auto second = run(runtime, AppState::create(std::move(options)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, refused.error().message);
  EXPECT_EQ(read_file(leftover), "live upload of the first copy");
  EXPECT_EQ(read_file(servers / "registry.json"), "{ cut off");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(servers)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"registry.json", server.id.to_string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Once the first copy is gone, the next one takes the lock and cleans up.
  ASSERT_TRUE(run(runtime, first->save_registry()));
  first.reset();
  auto third = make_manager(runtime, servers);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(run(runtime, third->list()).size(), 1U);
}

// A deletion that the disk refused in part: the server is gone at once, and
// what is left of its folder goes at the next start once the disk lets it.
TEST(ServerFolderCleanUp, WhatADeletionCouldNotRemoveGoesAtTheNextStart) {
  core::Runtime runtime{2};
  test::TempDir temp;
  const fs::path servers = temp / "servers";
  auto manager = make_manager(runtime, servers);
  const auto server = testing::make_server(servers, "Pinned");
  temp.write(fs::relative(server.dir / "world" / "level.dat", temp.path()), "the world");
  run(runtime, manager->upsert(server));
  test::Immutable pinned(server.dir / "world" / "level.dat");
  if (!pinned.pinned()) GTEST_SKIP() << "this file system keeps no immutable files";

  ASSERT_TRUE(run(runtime, manager->remove(server.id)));
  EXPECT_TRUE(run(runtime, manager->list()).empty());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(servers)) {
    if (entry.path().filename() != "registry.json") left.push_back(entry.path());
  }
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(read_file(left[0] / "world" / "level.dat"), "the world");

  pinned.release();
  manager.reset();
  auto next = make_manager(runtime, servers);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(servers)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"registry.json"});
}

}  // namespace
}  // namespace hq::server
