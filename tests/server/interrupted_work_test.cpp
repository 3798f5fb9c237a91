// Work cut off by a kill: a world import and a restore (into world folders and
// into a world folder that is a link to a folder elsewhere), an upload and a
// Modrinth download (into a content folder, and into one that is a link to a
// folder elsewhere), killed at each of their renames, folder creations and
// removals (by strace) or mid-way, a server deletion killed at each of its
// steps, and the content exports killed once their archive is whole, then a
// start on the same data folder.
// Journals the program did not write (uploaded into a server folder, or
// naming paths the server's work never uses) are never obeyed; the files of
// users, plugins and the game survive every start; the clean-up of a server
// folder's temporary names; the lock that keeps a second running copy away
// from the first one's servers folder.

#include "fakes.hpp"
#include "manager_fixture.hpp"
#include "content/fake_modrinth.hpp"
#include "core/codec/timestamp.hpp"
#include "core/http/digest.hpp"
#include "core/log.hpp"
#include "core/reserved_names.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/work_journal.hpp"
#include "server/files/upload_source.hpp"
#include "server/files/world_archive.hpp"
#include "server/manager/app_state.hpp"
#include "server/settings/properties_file.hpp"
#include "server/manager/unfinished_work.hpp"
#include "support/fake_http_server.hpp"
#include "support/immutable.hpp"
#include "support/child_run.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using testing::make_manager;
using testing::OnePart;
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

// Every regular file beneath `dir` (a link to a folder at the top followed),
// by its path below `dir` with `prefix` in front.
Files files_in(const fs::path& dir, const fs::path& prefix = {}) {
  Files files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files[(prefix / it->path().lexically_relative(dir)).string()] = read_file(it->path());
  }
  return files;
}

// The world folders and player lists of a server folder, file by file.
Files world_of(const fs::path& dir) {
  Files files;
  for (const char* top : {"world", "world_nether", "world_the_end"}) files.merge(files_in(dir / top, top));
  if (fs::exists(dir / "ops.json")) files["ops.json"] = read_file(dir / "ops.json");
  return files;
}

// Names of the program's temporary work anywhere in a folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (core::reserved::is_reserved(name)) found.push_back(fs::relative(it->path(), dir).string());
  }
  return found;
}

// Whether the leftover `relative` (below the servers folder `servers`) is one
// a start keeps: a folder of the program's form at the top of a server folder
// that holds a world folder ("world" with its level.dat, "world_nether",
// "world_the_end") the server folder lacks. Such folders go at a later start,
// once the game has made those world folders of its own.
bool kept_for_a_world(const fs::path& servers, const std::string& relative) {
  const fs::path path(relative);
  const auto parts = std::distance(path.begin(), path.end());
  if (parts != 2 || !ServerId::parse(path.begin()->string())) return false;
  const fs::path server_dir = servers / *path.begin();
  const fs::path folder = servers / path;
  if (!core::reserved::is_reserved(path.filename().string()) || !fs::is_directory(fs::symlink_status(folder))) {
    return false;
  }
  for (const char* world : {"world", "world_nether", "world_the_end"}) {
    const bool held = std::string_view(world) == "world" ? fs::is_regular_file(folder / world / "level.dat")
                                                          : fs::is_directory(folder / world);
    if (held && !fs::exists(fs::symlink_status(server_dir / world))) return true;
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The journal of a server and those set aside for it.
std::vector<fs::path> journals_of(const fs::path& servers, const ServerId& id) {
  auto found = registry::rejected_journals(servers, id.to_string());
  const fs::path journal = backup::journal_path(servers, id.to_string());
  if (fs::exists(fs::symlink_status(journal))) found.push_back(journal);
  return found;
}

bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

pid_t spawn(std::vector<std::string> command, const fs::path& log) {
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

enum class Ended { completed, killed, failed };

Ended wait_for(pid_t pid) {
  if (pid < 0) return Ended::failed;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::completed;
  return Ended::failed;
}

// Runs the helper under strace, which kills it at the `when`-th call of
// `syscall` (before the call is made).
Ended run_helper(const std::vector<std::string>& args, const std::string& syscall, int when, const fs::path& log) {
  std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                                      "-e", "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when),
                                      HQ_INTERRUPTED_WORK_HELPER};
  command.insert(command.end(), args.begin(), args.end());
  return wait_for(spawn(std::move(command), log));
}

// Runs the helper under strace, which holds it for `seconds` right after the
// first call of `syscall`; gives strace's process.
pid_t start_helper_held_after(const std::vector<std::string>& args, const std::string& syscall, int seconds,
                              const fs::path& log) {
  std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                                      "-e", "inject=" + syscall + ":delay_exit=" + std::to_string(seconds * 1'000'000) +
                                                ":when=1",
                                      HQ_INTERRUPTED_WORK_HELPER};
  command.insert(command.end(), args.begin(), args.end());
  return spawn(std::move(command), log);
}

// The process strace runs (its only child).
pid_t traced_child(pid_t strace) {
  std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// Every entry below `dir` by its relative path: a file's content, or
// "<folder>" / "-> target" for folders and links.
Files entries_in(const fs::path& dir) {
  Files entries;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    const std::string relative = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "<folder>";
    } else {
      entries[relative] = read_file(it->path());
    }
  }
  return entries;
}

// The archive an export of `files` gives.
std::string export_of(const fs::path& dir, const Files& files) {
  write_files(dir, files);
  auto exported = files::write_world_export(dir, backup::BackupEdition::java, backup::Clock::now());
  EXPECT_TRUE(exported.ok()) << exported.error().message;
  if (!exported) return {};
  std::string bytes(exported->size, '\0');
  EXPECT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

class InterruptedWork : public ::testing::Test {
 protected:
  // The data folder every case starts from: two registered servers, the
  // first with a world (`before`) and a base archive of `archived`; with
  // `linked_`, its "world" is a link to a folder beside the servers folder.
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
    const fs::path servers = template_ / "servers";
    auto first = testing::make_server(servers, "First");
    auto second = testing::make_server(servers, "Second");
    id_ = first.id;
    second_id_ = second.id;
    relative_dir_ = fs::relative(first.dir, template_.path());
    write_files(first.dir, archived_);
    backup::BackupTarget target;
    target.dir = first.dir;
    auto base = backup::create_backup_archive_now(target, false);
    ASSERT_TRUE(base.ok() && base->has_value());
    fs::remove_all(first.dir / "world");
    write_files(first.dir, before_);
    if (linked_) {
      if (target_beside_second_) disk_ = fs::relative(second.dir, template_.path());
      if (chained_) disk_ = relative_dir_ / "worlds";
      second_ = second;
      // A relative link, so that every copy of the data folder has its own.
      const fs::path on_disk = template_ / disk_ / "world-on-disk";
      fs::create_directories(on_disk.parent_path());
      fs::rename(first.dir / "world", on_disk);
      fs::path link_to = on_disk;
      if (chained_) {
        // "world" leads to a link beside the folder, which leads to it.
        link_to = on_disk.parent_path() / "current";
        fs::create_directory_symlink("world-on-disk", link_to);
      }
      fs::create_directory_symlink(link_to.lexically_relative(first.dir), first.dir / "world");
    }
    write_files(second.dir, {{"world/level.dat", "second"}});
    fs::create_directories(first.dir / "mods");
    // The archive an import brings: an export of another folder.
    std::ofstream(template_ / "import.zip", std::ios::binary) << export_of(template_ / "source", imported_);

    auto manager = make_manager(runtime_, servers);
    run(runtime_, manager->upsert(first));
    run(runtime_, manager->upsert(second));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));
  }

  // Kills the helper at each call of each syscall in turn until it gets
  // through; after each kill a start on the same data folder must find the
  // world whole (as before, or as the work leaves it), nothing temporary, no
  // journal and both servers.
  void kill_at_every_step(const std::vector<std::string>& args, const Files& after, int& kills,
                          const std::function<void(const fs::path& data, bool completed)>& check = {}) {
    for (const std::string syscall : {"rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat"}) {
      for (int when = 1;; ++when) {
        SCOPED_TRACE(syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path dir = data / relative_dir_;
        std::vector<std::string> resolved;
        for (const auto& arg : args) resolved.push_back(arg == "@" ? dir.string() : arg);
        const Ended ended = run_helper(resolved, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");

        if (target_beside_second_) {
          // The second server's folder cleaned up before the first one's
          // journal is undone, as a start may order them.
          (void)registry::recover_server_folder(data / "servers", second_.id.to_string(),
                                                data / fs::relative(second_.dir, template_.path()),
                                                backup::BackupEdition::java);
        }
        auto manager = make_manager(runtime_, data / "servers");
        EXPECT_EQ(run(runtime_, manager->list()).size(), 2U);
        // Nothing temporary, but for what the start keeps for a world.
        const auto left_in = [&](const fs::path& folder) {
          auto left = leftovers(folder);
          std::erase_if(left, [&](const std::string& path) { return kept_for_a_world(data / "servers", path); });
          return left;
        };
        EXPECT_EQ(left_in(data / "servers"), std::vector<std::string>{});
        EXPECT_EQ(journals_of(data / "servers", id_), std::vector<fs::path>{});
        if (linked_) {
          EXPECT_EQ(left_in(data / disk_), std::vector<std::string>{});
          EXPECT_TRUE(fs::is_symlink(dir / "world"));
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / disk_ / "world-on-disk")));
        }
        const Files now = world_of(dir);
        if (check) check(data.path(), now == after);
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

  // Runs the helper's Modrinth download into `folder` of the server folder in
  // `data`, from a file that stalls after its first 256 KiB, and kills it
  // once a temporary file that `existing` does not name has bytes in
  // `lands_in` (where the folder leads).
  void kill_download_mid_way(const fs::path& data, const std::string& folder, const fs::path& lands_in,
                             const Files& existing = {}) {
    test::FakeHttpServer modrinth;
    test::Reply stalled = test::Reply::generated(std::uint64_t{4} << 20);
    stalled.truncate_after = std::size_t{256} << 10;
    stalled.stall = true;
    modrinth.route("GET", "/files/mod.jar", stalled);
    const pid_t helper = spawn({HQ_INTERRUPTED_WORK_HELPER, "download", (data / relative_dir_).string(), folder,
                                modrinth.base_url() + "/v2", modrinth.url("/files/mod.jar")},
                               data / "helper.log");
    ASSERT_GT(helper, 0);
    const bool downloading = testing::eventually([&] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(lands_in, error)) {
        const std::string name = entry.path().filename().string();
        if (core::reserved::is_reserved(name) && !existing.contains(name) && entry.file_size(error) > 0) return true;
      }
      return false;
    });
    ::kill(helper, SIGKILL);
    ASSERT_EQ(wait_for(helper), Ended::killed) << read_file(data / "helper.log");
    ASSERT_TRUE(downloading) << read_file(data / "helper.log");
  }

  // The pre-restore folders of the server folder, and what they hold: one,
  // with the world as it was, once the restore went through; none before.
  void check_pre_restore(const fs::path& data, bool restored) const {
    const fs::path dir = data / relative_dir_;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("pre-restore-")) folders.push_back(entry.path());
    }
    if (!restored) {
      EXPECT_EQ(folders, std::vector<fs::path>{}) << "a pre-restore folder of a restore that did not happen";
      return;
    }
    ASSERT_EQ(folders.size(), 1U);
    Files expected = before_;
    expected.erase("ops.json");
    if (linked_) std::erase_if(expected, [](const auto& file) { return file.first.starts_with("world/"); });
    Files kept;
    for (const auto& [name, content] : files_in(folders.front())) kept[name] = content;
    EXPECT_EQ(kept, expected);
  }

  bool linked_ = false;
  // With `linked_`: "world" is a link to a link to the folder, both in a
  // folder "worlds" of the server folder.
  bool chained_ = false;
  // Where a linked world's target lies, below the data folder: a folder of
  // its own, the top of the servers folder, or the second server's folder.
  fs::path disk_ = "disk";
  bool target_beside_second_ = false;
  ServerInstance second_;
  core::Runtime runtime_{2};
  test::TempDir template_;
  ServerId id_;
  ServerId second_id_;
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

// The same with "world" a link to a folder outside the servers folder.
class InterruptedLinkedWork : public InterruptedWork {
 protected:
  InterruptedLinkedWork() { linked_ = true; }
};

// The same with "world" a link to "worlds/current", a link to the folder
// beside it in the server folder.
class InterruptedChainedLinkWork : public InterruptedWork {
 protected:
  InterruptedChainedLinkWork() {
    linked_ = true;
    chained_ = true;
  }
};

// The same with the link's target at the top of the servers folder, or in
// another server's folder: what the work makes beside it has the program's
// form there too, and must wait for the journal that names it.
class InterruptedWorkLinkedIntoServers : public InterruptedWork {
 protected:
  InterruptedWorkLinkedIntoServers() {
    linked_ = true;
    disk_ = "servers";
  }
};
class InterruptedWorkLinkedIntoAnotherServer : public InterruptedWork {
 protected:
  InterruptedWorkLinkedIntoAnotherServer() {
    linked_ = true;
    target_beside_second_ = true;
  }
};

// What the servers folder holds besides registry.json.
std::vector<fs::path> beside_registry(const fs::path& servers) {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(servers)) {
    if (entry.path().filename() != "registry.json") left.push_back(entry.path());
  }
  return left;
}

// Runs `work` in a child process in which every rename with flags is refused
// with EINVAL, as NFS, FUSE and eCryptfs refuse RENAME_NOREPLACE;
// `unavailable` when this system cannot filter system calls.
test::ChildRun without_rename_flags(const std::function<void()>& work) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return test::ChildRun::unavailable;
#endif
  const auto refuse_flagged_renames = [] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // the flags
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  };
  return test::in_child(refuse_flagged_renames, work);
}

TEST_F(InterruptedWork, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills);
  EXPECT_GT(kills, 5);
}

// A Bedrock server keeps a world per folder of worlds/: Main (its
// level-name) and Kids world. A .mcworld (Bedrock's own export: the world
// folder's contents zipped), the world's folder zipped and Download World's
// layout holding Main each replace Main alone, also where worlds/ is a link
// to a folder beside the servers folder. Killed at each of its renames,
// folder creations and removals, a start on the same data folder finds
// worlds/Main as it was or as the import leaves it and worlds/Kids world as
// it was, byte for byte, with nothing temporary and no journal left.
TEST(InterruptedBedrockImport, KilledAtEachStepLeavesEachWorldAsBeforeOrAfter) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
  core::Runtime runtime{2};
  const Files main = {{"level.dat", "current level"}, {"db/CURRENT", "MANIFEST-000001"},
                      {"db/000002.ldb", "current ldb"}};
  const Files kids = {{"level.dat", "kids level"}, {"levelname.txt", "Kids world"}, {"db/000003.ldb", "kids ldb"}};
  const Files world = {{"level.dat", "imported level"}, {"levelname.txt", "Main"},
                       {"db/CURRENT", "MANIFEST-000009"}, {"db/000010.ldb", "imported ldb"}};
  const auto under = [](const std::string& folder, const Files& files) {
    Files placed;
    for (const auto& [name, bytes] : files) placed[folder + name] = bytes;
    return placed;
  };
  test::TempDir archives;
  const auto zip_r = [&](const std::string& name, const Files& files) {
    const fs::path from = archives / (name + ".in");
    write_files(from, files);
    const fs::path archive = archives / name;
    EXPECT_EQ(std::system(("cd '" + from.string() + "' && zip -qr '" + archive.string() + "' .").c_str()), 0);
    return archive;
  };
  const auto download_world = [&] {
    const fs::path from = archives / "exported";
    write_files(from, under("worlds/Main/", world));
    write_files(from, {{"allowlist.json", R"(["imported"])"}});
    auto exported = files::write_world_export(from, backup::BackupEdition::bedrock, backup::Clock::now());
    EXPECT_TRUE(exported.ok()) << exported.error().message;
    std::string bytes(exported ? exported->size : 0, '\0');
    if (exported) {
      EXPECT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::ofstream(archives / "download.zip", std::ios::binary) << bytes;
    return archives / "download.zip";
  };
  const struct {
    const char* what;
    fs::path archive;
    bool linked = false;
    std::string allowlist = "[]";  // afterwards
  } rows[] = {
      {"a .mcworld", zip_r("world.mcworld", world)},
      {"the world's folder zipped", zip_r("folder.zip", under("My World/", world))},
      {"Download World's layout", download_world(), false, R"(["imported"])"},
      {"a .mcworld into worlds/ a link", archives / "world.mcworld", true},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir template_dir;
    const fs::path servers = template_dir / "servers";
    const auto server = testing::make_server(servers, "Bedrock", Edition::bedrock);
    const fs::path relative_dir = fs::relative(server.dir, template_dir.path());
    fs::path worlds = server.dir / "worlds";
    if (row.linked) {
      // A relative link, so that every copy of the data folder has its own.
      worlds = template_dir / "disk/bedrock-worlds";
      fs::create_directories(worlds);
      fs::create_directories(server.dir);
      fs::create_directory_symlink(worlds.lexically_relative(server.dir), server.dir / "worlds");
    }
    write_files(worlds, under("Main/", main));
    write_files(worlds, under("Kids world/", kids));
    write_files(server.dir, {{"allowlist.json", "[]"}, {"server.properties", "server-port=0\nlevel-name=Main\n"}});
    const Files before = [&] {
      Files files = under("worlds/", under("Main/", main));
      files.merge(under("worlds/Kids world/", kids));
      files["allowlist.json"] = "[]";
      return files;
    }();
    Files after = under("worlds/", under("Main/", world));
    after.merge(under("worlds/Kids world/", kids));
    after["allowlist.json"] = row.allowlist;
    {
      auto manager = make_manager(runtime, servers);
      run(runtime, manager->upsert(server));
      ASSERT_TRUE(run(runtime, manager->save_registry()));
      testing::let_go(manager, "the manager");
    }
    const auto worlds_of = [](const fs::path& dir) {
      Files files = files_in(dir / "worlds", "worlds");
      files["allowlist.json"] = read_file(dir / "allowlist.json");
      return files;
    };

    int kills = 0;
    for (const std::string syscall : {"rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat"}) {
      for (int when = 1;; ++when) {
        SCOPED_TRACE(syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_dir.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path dir = data / relative_dir;
        const Ended ended =
            run_helper({"import", dir.string(), row.archive.string(), "bedrock"}, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
        {
          auto manager = make_manager(runtime, data / "servers");
          EXPECT_EQ(run(runtime, manager->list()).size(), 1U);
          testing::let_go(manager, "the manager");
        }
        EXPECT_EQ(leftovers(data.path()), std::vector<std::string>{});
        EXPECT_EQ(journals_of(data / "servers", server.id), std::vector<fs::path>{});
        if (row.linked) {
          EXPECT_TRUE(fs::is_symlink(dir / "worlds"));
        }
        const Files now = worlds_of(dir);
        if (ended == Ended::completed) {
          EXPECT_EQ(now, after);
          break;
        }
        ++kills;
        EXPECT_TRUE(now == before || now == after) << "worlds/ neither as before nor as after";
        ASSERT_LT(when, 200);
      }
    }
    EXPECT_GT(kills, 5);
  }
}

TEST_F(InterruptedWork, RestoreKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"restore", "@"}, archived_, kills,
                     [this](const fs::path& data, bool restored) { check_pre_restore(data, restored); });
  EXPECT_GT(kills, 5);
}

// Nothing of the work is left beside the target: only the target, and after
// a restore its pre-restore folder with the world it held.
TEST_F(InterruptedLinkedWork, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills,
                     [](const fs::path& data, bool) {
                       EXPECT_EQ(names_in(data / "disk"), std::vector<std::string>{"world-on-disk"});
                     });
  EXPECT_GT(kills, 5);
}

// The work lands in the folder the links end in; both links stay.
TEST_F(InterruptedChainedLinkWork, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills,
                     [this](const fs::path& data, bool) {
                       EXPECT_EQ(names_in(data / disk_), (std::vector<std::string>{"current", "world-on-disk"}));
                       EXPECT_EQ(fs::read_symlink(data / disk_ / "current"), "world-on-disk");
                     });
  EXPECT_GT(kills, 5);
}

TEST_F(InterruptedChainedLinkWork, RestoreKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"restore", "@"}, archived_, kills, [this](const fs::path& data, bool restored) {
    check_pre_restore(data, restored);
    const auto beside = names_in(data / disk_);
    if (!restored) {
      EXPECT_EQ(beside, (std::vector<std::string>{"current", "world-on-disk"}));
      return;
    }
    ASSERT_EQ(beside.size(), 3U);
    EXPECT_TRUE(beside[1].starts_with("pre-restore-")) << beside[1];
    EXPECT_EQ(files_in(data / disk_ / beside[1]),
              (Files{{"world-on-disk/level.dat", "current level"}, {"world-on-disk/region/r.0.0.mca", "current region"},
                     {"world-on-disk/region/r.1.0.mca", "current only"}}));
  });
  EXPECT_GT(kills, 5);
}

// The disk of a linked world not mounted at the first start after the kill
// (its mount point an empty folder): the journal waits for the disk, and the
// start once it is back finds the world whole.
TEST_F(InterruptedLinkedWork, ImportKilledWhileTheDiskIsAwayIsUndoneOnceItIsBack) {
  int kills = 0;
  for (int when = 1;; ++when) {
    SCOPED_TRACE("renameat2 #" + std::to_string(when));
    test::TempDir data;
    fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path dir = data / relative_dir_;
    const Ended ended =
        run_helper({"import", dir.string(), (template_ / "import.zip").string()}, "renameat2", when, data / "helper.log");
    ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
    fs::rename(data / "disk", data / "unmounted");
    fs::create_directory(data / "disk");
    make_manager(runtime_, data / "servers");
    fs::remove(data / "disk");
    fs::rename(data / "unmounted", data / "disk");
    auto manager = make_manager(runtime_, data / "servers");
    const Files now = world_of(dir);
    EXPECT_TRUE(now == before_ || now == imported_) << "a world neither as before nor as after";
    EXPECT_EQ(leftovers(data / "disk"), std::vector<std::string>{});
    EXPECT_EQ(journals_of(data / "servers", id_), std::vector<fs::path>{});
    if (ended == Ended::completed) break;
    ++kills;
    ASSERT_LT(when, 50);
  }
  EXPECT_GT(kills, 1);
}

TEST_F(InterruptedWorkLinkedIntoServers, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills);
  EXPECT_GT(kills, 5);
}

TEST_F(InterruptedWorkLinkedIntoAnotherServer, ImportKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"import", "@", (template_ / "import.zip").string()}, imported_, kills);
  EXPECT_GT(kills, 5);
}

TEST_F(InterruptedLinkedWork, RestoreKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"restore", "@"}, archived_, kills, [this](const fs::path& data, bool restored) {
    check_pre_restore(data, restored);
    const auto beside = names_in(data / "disk");
    if (!restored) {
      EXPECT_EQ(beside, std::vector<std::string>{"world-on-disk"});
      return;
    }
    ASSERT_EQ(beside.size(), 2U);
    EXPECT_TRUE(beside[0].starts_with("pre-restore-")) << beside[0];
    EXPECT_EQ(files_in(data / "disk" / beside[0]),
              (Files{{"world-on-disk/level.dat", "current level"}, {"world-on-disk/region/r.0.0.mca", "current region"},
                     {"world-on-disk/region/r.1.0.mca", "current only"}}));
  });
  EXPECT_GT(kills, 5);
}

// A restore up to a point after removals: the base holds a region file that
// the point no longer had, which the restore removes from its staging.
class InterruptedRestoreAfterRemovals : public InterruptedWork {
 protected:
  void SetUp() override {
    InterruptedWork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dir = template_ / relative_dir_;
    auto set_world = [&](const Files& files) {
      for (const char* top : {"world", "world_nether", "world_the_end"}) fs::remove_all(dir / top);
      write_files(dir, files);
    };
    set_world(point_);
    backup::BackupTarget target;
    target.dir = dir;
    const auto delta = backup::create_backup_archive_now(target, false);
    ASSERT_TRUE(delta.ok() && delta->has_value());
    set_world(before_);
  }

  const Files point_ = {{"world/level.dat", "level at the point"},
                        {"world_nether/DIM-1/region/r.0.0.mca", "archived nether"},
                        {"ops.json", "[]"}};
};

TEST_F(InterruptedRestoreAfterRemovals, RestoreKilledAtEachStep) {
  int kills = 0;
  kill_at_every_step({"restore", "@"}, point_, kills,
                     [this](const fs::path& data, bool restored) { check_pre_restore(data, restored); });
  EXPECT_GT(kills, 5);
}

// The calls of the file system an import or a restore makes, in order, as
// strace -y shows them (each descriptor with its path).
struct TracedCall {
  std::string call;
  std::vector<std::string> paths;  // what it acts on: made, flushed; for a rename, from and to
};

std::vector<TracedCall> traced_calls(const fs::path& trace) {
  static const std::regex made(R"re(^\d+ +openat\(.*O_CREAT.*\) = \d+<([^>]*)>$)re");
  static const std::regex flushed(R"re(^\d+ +fsync\(\d+<([^>]*)>\) += 0$)re");
  static const std::regex folder_at(R"re(^\d+ +mkdirat\(\d+<([^>]*)>, "([^"]*)", .*\) = 0$)re");
  static const std::regex folder(R"re(^\d+ +mkdir\("([^"]*)", .*\) = 0$)re");
  static const std::regex swapped(R"re(^\d+ +renameat2\([^,]*, "([^"]*)", [^,]*, "([^"]*)", .*\) = 0$)re");
  static const std::regex removed(R"re(^\d+ +unlinkat\(\d+<([^>]*)>, "([^"]*)", .*\) = 0$)re");
  std::vector<TracedCall> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, made)) {
      calls.push_back({"create", {m[1]}});
    } else if (std::regex_match(line, m, flushed)) {
      calls.push_back({"fsync", {m[1]}});
    } else if (std::regex_match(line, m, folder_at)) {
      calls.push_back({"mkdir", {m[1].str() + "/" + m[2].str()}});
    } else if (std::regex_match(line, m, folder)) {
      calls.push_back({"mkdir", {m[1]}});
    } else if (std::regex_match(line, m, swapped)) {
      calls.push_back({"rename", {m[1], m[2]}});
    } else if (std::regex_match(line, m, removed)) {
      calls.push_back({"unlink", {m[1].str() + "/" + m[2].str()}});
    }
  }
  return calls;
}

// An import and a restore traced call by call: every file and folder they
// staged is flushed to disk before the first rename of the swap, and so is
// the folder the staging lies in; once the swap's renames are made, every
// folder they changed is flushed before anything is removed.
TEST_F(InterruptedWork, WhatASwapPutsInPlaceIsOnDiskBeforeItReplacesTheWorld) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string staging_kind;
  } rows[] = {
      {"an import", {"import", "@", (template_ / "import.zip").string()}, std::string(core::reserved::kind::kWorldImport)},
      {"a restore", {"restore", "@"}, std::string(core::reserved::kind::kRestoreStaging)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir data;
    fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path dir = fs::canonical(data / relative_dir_);
    std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", (data / "trace").string(), "-e",
                                        "trace=openat,fsync,mkdir,mkdirat,renameat2,unlinkat",
                                        HQ_INTERRUPTED_WORK_HELPER};
    for (const auto& arg : row.args) command.push_back(arg == "@" ? dir.string() : arg);
    ASSERT_EQ(wait_for(spawn(std::move(command), data / "helper.log")), Ended::completed)
        << read_file(data / "helper.log");

    const auto calls = traced_calls(data / "trace");
    const std::string marker = std::string(core::reserved::kMarker) + row.staging_kind + "~";
    const auto staged_at = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& call) {
      return call.call == "mkdir" && fs::path(call.paths[0]).filename().string().starts_with(marker);
    });
    ASSERT_NE(staged_at, calls.end()) << "no staging folder in the trace";
    const std::string staging = staged_at->paths[0];
    EXPECT_EQ(fs::path(staging).parent_path(), dir);
    const auto swap = std::find_if(calls.begin(), calls.end(), [](const TracedCall& call) { return call.call == "rename"; });
    ASSERT_NE(swap, calls.end()) << "no swap in the trace";
    const auto flushed_between = [&](auto from, auto to, const std::string& path) {
      return std::any_of(from, to, [&](const TracedCall& call) { return call.call == "fsync" && call.paths[0] == path; });
    };

    // Staged: the staging folder, and every file and folder made in it.
    std::vector<std::string> staged = {staging};
    auto last_staged = staged_at;
    for (auto it = staged_at; it != swap; ++it) {
      if ((it->call == "create" || it->call == "mkdir") && it->paths[0].starts_with(staging + "/")) {
        staged.push_back(it->paths[0]);
        last_staged = it;
      }
    }
    EXPECT_GT(staged.size(), 4U);
    for (const auto& path : staged) {
      EXPECT_TRUE(flushed_between(staged_at, swap, path)) << path << " is not flushed before the swap";
    }
    EXPECT_TRUE(flushed_between(last_staged, swap, dir.string())) << "the server folder is not flushed before the swap";

    // The swap's renames, then the folders they changed, then removals.
    const auto after_swap = std::find_if(swap, calls.end(), [](const TracedCall& call) { return call.call != "rename" && call.call != "fsync"; });
    auto last_rename = swap;
    for (auto it = swap; it != after_swap; ++it) {
      if (it->call == "rename") last_rename = it;
    }
    const auto first_removal =
        std::find_if(last_rename, calls.end(), [](const TracedCall& call) { return call.call == "unlink"; });
    for (auto it = swap; it <= last_rename; ++it) {
      if (it->call != "rename") continue;
      for (const auto& path : it->paths) {
        const std::string folder = fs::path(path).parent_path().string();
        EXPECT_TRUE(flushed_between(last_rename, first_removal, folder))
            << folder << " is not flushed between the swap and the first removal";
      }
    }
  }
}

// Sets the modification time of every file beneath `dir`.
void set_times(const fs::path& dir, std::int64_t seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (it->is_regular_file()) ::utimes(it->path().c_str(), times);
  }
}

// A cap that consolidates a base and three deltas, the last the run's own,
// each point with files changed, added and removed.
class InterruptedCap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
    const fs::path servers = template_ / "servers";
    server_ = testing::make_server(servers, "Capped");
    relative_dir_ = fs::relative(server_.dir, template_.path());
    backup::BackupTarget target;
    target.dir = server_.dir;
    for (std::size_t i = 0; i < states_.size(); ++i) {
      for (const char* top : {"world", "world_nether", "world_the_end", "ops.json"}) fs::remove_all(server_.dir / top);
      write_files(server_.dir, states_[i]);
      set_times(server_.dir, static_cast<std::int64_t>(1000 * (i + 1)));
      const auto made = backup::create_backup_archive_now(target, false);
      ASSERT_TRUE(made.ok() && made->has_value());
      std::string name = (*made)->entry.filename;
      if (i + 1 < states_.size()) {
        // Taken ten seconds apart on the first day of 2024; the last one is the run's own, just made.
        name = std::string(backup::to_string((*made)->entry.kind)) + "-20240101-0000" + std::to_string(i) + "0.zip";
        fs::rename((*made)->entry.path, server_.dir / "backups" / name);
      }
      recorded_[name] = states_[i];
    }
    auto manager = make_manager(runtime_, servers);
    run(runtime_, manager->upsert(server_));
    ASSERT_TRUE(run(runtime_, manager->save_registry()));
  }

  core::Runtime runtime_{2};
  test::TempDir template_;
  ServerInstance server_;
  fs::path relative_dir_;
  const std::vector<Files> states_ = {
      {{"world/level.dat", "level 0"}, {"world/region/r.0.0.mca", "region 0"}, {"world/region/r.5.5.mca", "far"},
       {"world_the_end/DIM1/region/r.0.0.mca", "end"}, {"ops.json", "[]"}},
      {{"world/level.dat", "level 1"}, {"world/region/r.0.0.mca", "region 0"}, {"world/region/r.5.5.mca", "far"},
       {"world/data/raids.dat", "raids"}, {"world_the_end/DIM1/region/r.0.0.mca", "end"}, {"ops.json", "[]"}},
      {{"world/level.dat", "level 2"}, {"world/region/r.0.0.mca", "region 0"}, {"world/data/raids.dat", "raids"},
       {"ops.json", "[]"}},
      {{"world/level.dat", "level 3"}, {"world/region/r.0.0.mca", "region 3"}, {"ops.json", "[\"op\"]"}},
  };
  std::map<std::string, Files> recorded_;  // by archive name, the world each archive was made of
};

// Killed before each deletion, then started: every point still listed
// restores to the world it recorded, or is refused because its base is gone.
TEST_F(InterruptedCap, EveryPointLeftRestoresItsOwnWorldOrIsRefused) {
  int kills = 0;
  for (const std::string syscall : {"unlink", "unlinkat"}) {
    for (int when = 1;; ++when) {
      SCOPED_TRACE(syscall + " #" + std::to_string(when));
      test::TempDir data;
      fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const fs::path dir = data / relative_dir_;
      const Ended ended = run_helper({"cap", dir.string(), "3"}, syscall, when, data / "helper.log");
      ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");

      auto manager = make_manager(runtime_, data / "servers");
      const auto listed = backup::list_backups(dir);
      ASSERT_TRUE(listed.ok());
      for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.filename);
        const auto restored = run(runtime_, manager->restore_backup(server_.id, codec::Timestamp(entry.taken_at)));
        if (!restored) {
          EXPECT_EQ(restored.error().message, backup::base_gone_text(entry.taken_at));
          continue;
        }
        const auto recorded = recorded_.find(entry.filename);
        EXPECT_EQ(world_of(dir), recorded != recorded_.end() ? recorded->second : states_.back());
      }
      if (ended == Ended::completed) {
        EXPECT_EQ(listed->size(), 1U);
        break;
      }
      ++kills;
      ASSERT_LT(when, 20);
    }
  }
  EXPECT_GE(kills, 4);
}

// Killed at each rename of the cap (the consolidated base published, then
// manifest.json naming it), then started: every point still listed restores
// to the world it recorded, and the next backup builds on what is there.
// Killed at each rename and deletion of the cap, and of a backup run that
// writes an archive and the manifest and then consolidates, then started:
// every point still listed restores to the world it recorded (or, once
// deletions have begun, is refused with a sentence), and so does the next
// backup's.
TEST_F(InterruptedCap, KilledAtEachStepEveryPointAndTheNextBackupRestore) {
  Files changed = states_.back();
  changed["world/level.dat"] = "level 4";
  changed["world/region/r.0.0.mca"] = "region 4";
  const struct {
    const char* what;
    std::string operation;
    std::optional<Files> world;  // written before the run, the world of the archives it makes
    int kills;                   // at least
  } rows[] = {
      {"the cap", "cap", std::nullopt, 4},
      {"a backup and its cap", "backup", changed, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Files made_of = row.world ? *row.world : states_.back();
    int kills = 0;
    for (const std::string syscall : {"rename", "renameat", "renameat2", "unlink", "unlinkat"}) {
      const bool deletes = syscall.starts_with("unlink");
      for (int when = 1;; ++when) {
        SCOPED_TRACE(syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path dir = data / relative_dir_;
        if (row.world) {
          for (const char* top : {"world", "world_nether", "world_the_end", "ops.json"}) fs::remove_all(dir / top);
          write_files(dir, *row.world);
          set_times(dir, 8000);
        }
        const Ended ended = run_helper({row.operation, dir.string(), "3"}, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");

        auto manager = make_manager(runtime_, data / "servers");
        const auto check = [&](const std::map<std::string, Files>& recorded, const Files& otherwise) {
          const auto listed = backup::list_backups(dir);
          ASSERT_TRUE(listed.ok());
          for (const auto& entry : *listed) {
            SCOPED_TRACE(entry.filename);
            const auto restored =
                run(runtime_, manager->restore_backup(server_.id, codec::Timestamp(entry.taken_at)));
            if (!restored && deletes) {
              EXPECT_TRUE(restored.error().message == backup::base_gone_text(entry.taken_at) ||
                          restored.error().message == backup::chain_broken_text(entry.taken_at))
                  << restored.error().message;
              continue;
            }
            ASSERT_TRUE(restored) << restored.error().message;
            const auto known = recorded.find(entry.filename);
            EXPECT_EQ(world_of(dir), known != recorded.end() ? known->second : otherwise);
          }
        };
        check(recorded_, made_of);
        // The next backup, of a world changed again, restores too.
        auto recorded = recorded_;
        const auto left = backup::list_backups(dir);
        ASSERT_TRUE(left.ok());
        for (const auto& entry : *left) recorded.emplace(entry.filename, made_of);
        for (const char* top : {"world", "world_nether", "world_the_end", "ops.json"}) fs::remove_all(dir / top);
        Files next = made_of;
        next["world/level.dat"] = "level after";
        write_files(dir, next);
        set_times(dir, 9000);
        backup::BackupTarget target;
        target.dir = dir;
        const auto made = backup::create_backup_archive_now(target, false);
        ASSERT_TRUE(made.ok() && made->has_value()) << (made.ok() ? "nothing made" : made.error().message);
        recorded[(*made)->entry.filename] = next;
        check(recorded, next);
        if (ended == Ended::completed) break;
        ++kills;
        ASSERT_LT(when, 20);
      }
    }
    EXPECT_GE(kills, row.kills);
  }
}

TEST_F(InterruptedWork, UploadKilledAtEachStep) {
  int kills = 0;
  // The world stays as it is; the upload is there whole or not at all.
  kill_at_every_step({"upload", "@", "mods", "new.jar", "jar bytes"}, before_, kills,
                     [this](const fs::path& data, bool) {
                       const fs::path jar = data / relative_dir_ / "mods" / "new.jar";
                       if (fs::exists(jar)) {
                         EXPECT_EQ(read_file(jar), "jar bytes");
                       }
                     });
  EXPECT_GT(kills, 0);
}

// A deletion killed at each of its steps (the rename that moves the server
// folder aside, the removal of the server's journals, the save of
// registry.json, each removal of the moved folder), and right after that
// rename: the next start shows the server whole, with its world and backups
// byte for byte, or gone with its folder and journals; never listed without
// its folder.
TEST_F(InterruptedWork, DeleteKilledAtEachStep) {
  const fs::path servers = template_ / "servers";
  const std::string id = id_.to_string();
  // A journal set aside at an earlier start, which goes with the server.
  std::ofstream(servers / core::reserved::fixed(core::reserved::kind::kRejectedJournal, id, ".json")) << "not a journal";
  const Files backups = files_in(template_ / relative_dir_ / "backups", "backups");
  ASSERT_FALSE(backups.empty());

  // Whether the start after the kill still lists the server.
  auto check = [&](const fs::path& data) {
    auto manager = make_manager(runtime_, data / "servers");
    const auto listed = run(runtime_, manager->list());
    const auto is = [&](const ServerId& server) {
      return std::any_of(listed.begin(), listed.end(), [&](const ServerInstance& one) { return one.id == server; });
    };
    EXPECT_TRUE(is(second_id_));
    const fs::path dir = data / relative_dir_;
    const bool kept = is(id_);
    if (kept) {
      EXPECT_EQ(world_of(dir), before_);
      EXPECT_EQ(files_in(dir / "backups", "backups"), backups);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
      EXPECT_EQ(journals_of(data / "servers", id_), std::vector<fs::path>{});
    }
    std::vector<std::string> left = leftovers(data / "servers");
    std::erase_if(left, [](const std::string& name) { return name.find("journal~") != std::string::npos; });
    EXPECT_EQ(left, std::vector<std::string>{});
    return kept;
  };
  int kills = 0;
  // Also a deletion whose save fails (a full disk), which empties the moved
  // folder at once and leaves it for the next start.
  for (const std::string operation : {"delete", "delete-unsaved"}) {
    for (const std::string syscall : {"renameat2", "unlink", "rename", "unlinkat"}) {
      for (int when = 1;; ++when) {
        SCOPED_TRACE(operation + " killed at " + syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path dir = data / relative_dir_;
        const Ended ended = run_helper({operation, dir.string()}, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
        const bool kept = check(data.path());
        if (ended == Ended::completed) {
          EXPECT_FALSE(kept);
          break;
        }
        ++kills;
        ASSERT_LT(when, 100);
      }
    }
  }
  EXPECT_GT(kills, 16);

  {
    // The start that finishes a deletion cut off after its rename, killed at
    // each of its own steps (the removal of the journals, the save, the
    // removal of the folder): the start after it finds the server gone.
    test::TempDir cut_off;
    fs::copy(template_.path(), cut_off.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(run_helper({"delete", (cut_off / relative_dir_).string()}, "unlink", 1, cut_off / "helper.log"),
              Ended::killed);
    ASSERT_FALSE(fs::exists(cut_off / relative_dir_));
    for (const std::string syscall : {"unlink", "rename", "unlinkat"}) {
      for (int when = 1;; ++when) {
        SCOPED_TRACE("the finishing start killed at " + syscall + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(cut_off.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const Ended ended = run_helper({"start", (data / relative_dir_).string()}, syscall, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
        EXPECT_FALSE(check(data.path()));
        if (ended == Ended::completed) break;
        ++kills;
        ASSERT_LT(when, 100);
      }
    }
  }

  SCOPED_TRACE("killed right after the folder was moved aside");
  test::TempDir data;
  fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path dir = data / relative_dir_;
  const pid_t strace = start_helper_held_after({"delete", dir.string()}, "renameat2", 5, data / "helper.log");
  ASSERT_GT(strace, 0);
  const bool moved = testing::eventually([&] { return !fs::exists(fs::symlink_status(dir)); });
  const pid_t helper = traced_child(strace);
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
  ASSERT_EQ(wait_for(strace), Ended::killed) << read_file(data / "helper.log");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(check(data.path()));
}

// Runs the helper with HQ_KILL_AT set: it kills itself at the `when`-th
// `call` of the whole process.
Ended run_helper_killed_at(const std::vector<std::string>& args, const std::string& call, int when,
                           const fs::path& log) {
  std::vector<std::string> command = {HQ_INTERRUPTED_WORK_HELPER};
  command.insert(command.end(), args.begin(), args.end());
  ::setenv("HQ_KILL_AT", (call + ":" + std::to_string(when)).c_str(), 1);
  const pid_t pid = spawn(std::move(command), log);
  ::unsetenv("HQ_KILL_AT");
  return wait_for(pid);
}

// A settings change, a private-mode change and a LAN-mode change killed at
// each of their mutating calls (the mark, the staged server.properties and
// its flush, the save of registry.json, the rename of server.properties, the
// mark's removal), and the three in turn while the server's record says it
// runs (their marks stay, the later ones reuse them): after the next start,
// server.properties holds the values of the record the dashboard shows (the
// record from before the change when the kill came before its commit, the
// changed one after it), its other lines kept, and neither a mark nor a
// staged file is left. A file of a mark's form planted in the server folder
// is not obeyed.
TEST(InterruptedSettings, AChangeKilledAtEachStepIsFinishedAtTheNextStart) {
  core::Runtime runtime{2};
  test::TempDir template_dir;
  const fs::path servers = template_dir / "servers";
  const auto server = testing::make_server(servers, "Settings");
  const std::string properties =
      "motd=Kept\nview-distance=10\nsimulation-distance=10\ndifficulty=normal\nwhite-list=false\nserver-ip=\n";
  write_files(server.dir, {{"server.properties", properties}});
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    testing::let_go(manager, "the manager");
  }
  const fs::path relative_dir = fs::relative(server.dir, template_dir.path());
  const auto value_of = [](const std::string& text, const std::string& key) {
    std::optional<std::string> found;
    for (const auto& line : properties::split_lines(text)) {
      if (properties::sets_key(line, key)) found = line.substr(key.size() + 1);
    }
    return found;
  };
  // The start after the kill: the file says what the record says.
  auto check = [&](const fs::path& data, int& changed) {
    auto manager = make_manager(runtime, data / "servers");
    const auto record = run(runtime, manager->get(server.id));
    ASSERT_TRUE(record);
    const std::string text = read_file(data / relative_dir / "server.properties");
    EXPECT_EQ(value_of(text, "view-distance"), std::to_string(record->config.view_distance));
    EXPECT_EQ(value_of(text, "difficulty"), record->config.difficulty);
    EXPECT_EQ(value_of(text, "white-list"), record->config.private_mode ? "true" : "false");
    EXPECT_EQ(value_of(text, "server-ip"), record->config.lan_open ? "" : "127.0.0.1");
    EXPECT_EQ(value_of(text, "motd"), "Kept");
    EXPECT_EQ(registry::marks_in(data / "servers").size(), 0U);
    EXPECT_EQ(leftovers(data / "servers"), std::vector<std::string>{});
    // How many of the changes the record holds.
    changed = (record->config.view_distance == 20 ? 1 : 0) + (record->config.private_mode ? 1 : 0) +
              (record->config.lan_open ? 0 : 1);
  };
  int kills = 0;
  int apart_before = 0;
  int staged_before = 0;
  for (const std::string operation : {"settings", "private", "lan", "running"}) {
    for (const std::string call : {"create", "fsync", "rename", "unlink"}) {
      // A kill later in the work never leaves fewer changes than an earlier one.
      int changes_before = 0;
      for (int when = 1;; ++when) {
        SCOPED_TRACE(operation + " killed at " + call + " #" + std::to_string(when));
        test::TempDir data;
        fs::copy(template_dir.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const Ended ended =
            run_helper_killed_at({operation, (data / relative_dir).string()}, call, when, data / "helper.log");
        ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
        if (!registry::marks_in(data / "servers").empty()) ++apart_before;
        if (!leftovers(data / relative_dir).empty()) ++staged_before;
        int changes = 0;
        check(data.path(), changes);
        EXPECT_GE(changes, changes_before);
        changes_before = changes;
        if (ended == Ended::completed) {
          EXPECT_EQ(changes, operation == "running" ? 3 : 1);
          break;
        }
        ++kills;
        ASSERT_LT(when, 80);
      }
    }
  }
  EXPECT_GT(kills, 9);
  EXPECT_GT(apart_before, 2);
  EXPECT_GT(staged_before, 2);

  SCOPED_TRACE("a mark planted in the server folder");
  test::TempDir data;
  fs::copy(template_dir.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string by_hand = "motd=By hand\nview-distance=7\n";
  write_files(data / relative_dir, {{"server.properties", by_hand},
                                    {core::reserved::fixed(core::reserved::kind::kSettingsMark,
                                                           server.id.to_string() + "-0123456789abcdef"),
                                     ""}});
  for (int start = 0; start < 2; ++start) {
    auto manager = make_manager(runtime, data / "servers");
    EXPECT_EQ(read_file(data / relative_dir / "server.properties"), by_hand);
    testing::let_go(manager, "the manager");
  }
}

// An upload of the server's own server.properties (the view distance, the
// difficulty and private mode, no LAN key), with no process and while the
// record says the server runs, killed at each of its mutating calls (the
// pending file and its flush, the marks, the save of registry.json, the
// rename, the removal of a mark): after the next start the file holds the
// values of the record the dashboard shows and the lines of the upload or of
// the file before it, and neither a mark nor a staged or pending file is
// left.
TEST(InterruptedSettings, AnUploadKilledAtEachStepLeavesTheFileAsTheRecord) {
  core::Runtime runtime{2};
  test::TempDir template_dir;
  const fs::path servers = template_dir / "servers";
  const auto server = testing::make_server(servers, "Uploaded");
  write_files(server.dir, {{"server.properties", "motd=Kept\nview-distance=10\nsimulation-distance=10\n"
                                                 "difficulty=normal\nwhite-list=false\nserver-ip=127.0.0.1\n"}});
  {
    auto manager = make_manager(runtime, servers);
    auto record = server;
    record.config.lan_open = false;
    run(runtime, manager->upsert(record));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    testing::let_go(manager, "the manager");
  }
  const fs::path relative_dir = fs::relative(server.dir, template_dir.path());
  const std::string uploaded = "motd=Uploaded\nview-distance=20\ndifficulty=hard\nwhite-list=true\n";
  int kills = 0;
  for (const bool running : {false, true}) {
    bool changed_before = false;
    for (int when = 1;; ++when) {
      SCOPED_TRACE(std::string(running ? "running, " : "") + "killed at mutating call #" + std::to_string(when));
      test::TempDir data;
      fs::copy(template_dir.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::vector<std::string> args = {"properties", (data / relative_dir).string(), uploaded};
      if (running) args.emplace_back("running");
      const Ended ended = run_helper_killed_at(args, "mutating", when, data / "helper.log");
      ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
      auto manager = make_manager(runtime, data / "servers");
      const auto record = run(runtime, manager->get(server.id));
      ASSERT_TRUE(record);
      const std::string text = read_file(data / relative_dir / "server.properties");
      const auto values = properties::values_of(text, properties::Reader::java);
      ASSERT_TRUE(values);
      const auto value = [&values](const std::string& key) {
        const auto found = values->find(key);
        return found == values->end() ? std::string("<none>") : found->second;
      };
      const bool changed = record->config.view_distance == 20;
      EXPECT_EQ(value("view-distance"), std::to_string(record->config.view_distance)) << text;
      EXPECT_EQ(value("difficulty"), changed ? "hard" : "normal") << text;
      EXPECT_EQ(record->config.difficulty, changed ? "hard" : "normal");
      EXPECT_EQ(value("white-list"), record->config.private_mode ? "true" : "false") << text;
      EXPECT_EQ(record->config.private_mode, changed);
      EXPECT_EQ(value("simulation-distance"), "10") << text;
      EXPECT_EQ(value("server-ip"), "127.0.0.1") << text;
      EXPECT_FALSE(record->config.lan_open);
      if (value("motd") == "Uploaded") {
        EXPECT_TRUE(changed);
      }
      EXPECT_EQ(registry::marks_in(data / "servers").size(), 0U);
      EXPECT_EQ(leftovers(data / "servers"), std::vector<std::string>{});
      testing::let_go(manager, "the manager");
      // A later kill never leaves the change out where an earlier one kept it.
      EXPECT_TRUE(changed || !changed_before);
      changed_before = changed;
      if (ended == Ended::completed) {
        EXPECT_TRUE(changed);
        EXPECT_EQ(value("motd"), "Uploaded");
        break;
      }
      ++kills;
      ASSERT_LT(when, 150);
    }
  }
  EXPECT_GT(kills, 10);
}

// An upload traced call by call: the server folder is flushed after the
// upload is renamed onto server.properties and before a mark of the change
// goes, so that no power cut leaves the file before it with no mark.
TEST(InterruptedSettings, AnUploadIsOnDiskBeforeItsMarksGo) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  const auto server = testing::make_server(servers, "Uploaded");
  write_files(server.dir, {{"server.properties", "motd=Kept\n"}});
  {
    // A file that holds every key of the settings, as a change writes them.
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ServerConfigPatch patch;
    patch.view_distance = 12;
    const auto changed = run(runtime, manager->update_settings(server.id, patch));
    ASSERT_TRUE(changed) << changed.error().message;
    testing::let_go(manager, "the manager");
  }
  std::string uploaded = read_file(server.dir / "server.properties");
  const auto at = uploaded.find("view-distance=12");
  ASSERT_NE(at, std::string::npos) << uploaded;
  uploaded.replace(at, 16, "view-distance=20");
  const std::string dir = fs::canonical(server.dir).string();
  const std::vector<std::string> command = {
      "/usr/bin/strace", "-f", "-qq", "-y", "-o", (data / "trace").string(), "-e",
      "trace=fsync,rename,renameat,renameat2,unlink,unlinkat", HQ_INTERRUPTED_WORK_HELPER, "properties", dir, uploaded};
  ASSERT_EQ(wait_for(spawn(command, data / "helper.log")), Ended::completed) << read_file(data / "helper.log");

  static const std::regex placed(R"re(^\d+ +rename(at2?)?\(.*"server\.properties"(, \w+)?\) = 0$)re");
  static const std::regex mark_gone(R"re(^\d+ +unlink(at)?\(.*~(settings|lan)-mark~.*\) = 0$)re");
  static const std::regex flush(R"re(^\d+ +fsync\(\d+<(.*)>\) += 0$)re");
  std::ifstream trace(data / "trace");
  bool renamed = false;
  bool flushed = false;
  int marks_gone = 0;
  for (std::string line; std::getline(trace, line);) {
    if (std::regex_match(line, placed)) renamed = true;
    std::smatch m;
    if (renamed && std::regex_match(line, m, flush) && m[1] == dir) flushed = true;
    if (renamed && std::regex_match(line, mark_gone)) {
      ++marks_gone;
      EXPECT_TRUE(flushed) << "a mark went before the server folder was flushed: " << line;
    }
  }
  EXPECT_TRUE(renamed) << read_file(data / "trace");
  EXPECT_GT(marks_gone, 0) << read_file(data / "trace");
  EXPECT_NE(read_file(server.dir / "server.properties").find("view-distance=20"), std::string::npos);
}

// The version service of a creation of "1.21.1": the stand-in server jar,
// named in the version's document with `sha1` as its digest.
void serve_vanilla(test::FakeHttpServer& http, const std::string& jar, const std::string& sha1) {
  const fs::path data = HQ_SERVER_TEST_DATA "/create";
  const auto filled = [&](std::string text) {
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"{BASE}", http.base_url()}, {"{SERVER_SHA1}", sha1}, {"{SERVER_SIZE}", std::to_string(jar.size())}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  };
  http.route("GET", "/mc/game/version_manifest_v2.json",
             test::Reply::json(filled(read_file(data / "version_manifest_v2.json"))));
  http.route("GET", "/v1/packages/9d4b0811c18ea0e0968693b971233c49d89b9ced/1.21.1.json",
             test::Reply::json(filled(read_file(data / "version_1.21.1.json"))));
  http.route("GET", "/v1/objects/server.jar", test::Reply::text(200, jar, "application/java-archive"));
}

// A creation killed at each of its mutating calls (the folder, its mark, the
// download, eula.txt and server.properties, the flush to disk, the save of
// registry.json, the mark's removal; for a creation whose download fails,
// the removal of its folder), and again at each call of the start after
// that kill while it removes what the creation left: after one more start,
// the servers folder holds the folders of the registered servers and no
// other folder of a name outside the program's form, nothing of the
// creating kind is left anywhere in it, and a server that was registered has
// its files.
TEST(InterruptedCreation, KilledAtEachStepAndAgainInTheNextStartLeavesNothingBehind) {
  core::Runtime runtime{2};
  test::TempDir template_dir;
  const fs::path servers = template_dir / "servers";
  const auto registered = testing::make_server(servers, "Registered");
  write_files(registered.dir, {{"world/level.dat", "kept"}});
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(registered));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    testing::let_go(manager, "the manager");
  }
  const fs::path java = template_dir / "data/jre-21/bin/java";
  write_files(template_dir / "data", {{"jre-21/bin/java", "#!/bin/sh\n"
                                                          "if [ \"$1\" = -version ]; then echo 'openjdk version "
                                                          "\"21.0.5\"' >&2; exit 0; fi\nexit 1\n"}});
  fs::permissions(java, fs::perms::owner_all);
  const std::string jar = read_file(HQ_STANDIN_JAR);

  // The start after the kills.
  const auto check = [&](const fs::path& data) {
    auto manager = make_manager(runtime, data / "servers");
    std::set<std::string> own;
    for (const auto& server : run(runtime, manager->list())) {
      own.insert(server.id.to_string());
      if (server.id == registered.id) continue;
      for (const char* file : {"server.jar", "eula.txt", "server.properties"}) {
        EXPECT_TRUE(fs::is_regular_file(server.dir / file)) << server.dir / file;
      }
    }
    EXPECT_TRUE(own.contains(registered.id.to_string()));
    for (const auto& entry : fs::directory_iterator(data / "servers")) {
      const std::string name = entry.path().filename().string();
      if (core::reserved::is_reserved(name) || !entry.is_directory()) continue;
      EXPECT_TRUE(own.contains(name)) << "a folder no server owns: " << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(data / "servers")) {
      EXPECT_NE(core::reserved::kind_of(entry.path().filename().string()), core::reserved::kind::kCreating)
          << entry.path();
    }
    testing::let_go(manager, "the manager");
  };

  const struct {
    const char* what;
    bool download_fails;
  } rows[] = {{"a creation", false}, {"a creation whose download fails", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::FakeHttpServer http;
    serve_vanilla(http, jar, row.download_fails ? std::string(40, '0') : core::sha1_hex(jar));
    int kills = 0;
    int second_kills = 0;
    for (int when = 1;; ++when) {
      SCOPED_TRACE("the creation killed at mutating call #" + std::to_string(when));
      test::TempDir cut_off;
      fs::copy(template_dir.path(), cut_off.path(), fs::copy_options::recursive);
      const Ended ended = run_helper_killed_at(
          {"create", (cut_off / "servers").string(), http.base_url(), (cut_off / "data").string()}, "mutating", when,
          cut_off / "helper.log");
      if (ended != Ended::killed) {
        // Through: created, or refused for its download.
        EXPECT_EQ(ended, row.download_fails ? Ended::failed : Ended::completed) << read_file(cut_off / "helper.log");
        check(cut_off.path());
        break;
      }
      ++kills;
      for (int again = 1;; ++again) {
        SCOPED_TRACE("the next start killed at mutating call #" + std::to_string(again));
        test::TempDir data;
        fs::copy(cut_off.path(), data.path(), fs::copy_options::recursive);
        const Ended started = run_helper_killed_at({"start", (data / "servers" / registered.id.to_string()).string()},
                                                   "mutating", again, data / "helper.log");
        ASSERT_NE(started, Ended::failed) << read_file(data / "helper.log");
        check(data.path());
        if (started == Ended::completed) break;
        ++second_kills;
        ASSERT_LT(again, 100);
      }
      ASSERT_LT(when, 100);
    }
    EXPECT_GT(kills, 10);
    EXPECT_GT(second_kills, 10);
  }
}

// A server folder that is a link to a folder elsewhere: a deletion cut off
// after it moved the link aside is finished by the next start, which removes
// the link and leaves what it led to.
TEST(ServerFolderCleanUp, ADeletionOfALinkedServerFolderCutOffIsFinished) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  const auto server = testing::make_server(servers, "Linked");
  const auto other = testing::make_server(servers, "Other");
  write_files(data / "disk/linked", {{"world/level.dat", "kept elsewhere"}});
  fs::create_directories(servers);
  fs::create_directory_symlink(data / "disk/linked", server.dir);
  fs::create_directories(other.dir);
  // A journal set aside for it: its removal comes after the rename.
  std::ofstream(servers / core::reserved::fixed(core::reserved::kind::kRejectedJournal, server.id.to_string(), ".json"))
      << "not a journal";
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    run(runtime, manager->upsert(other));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
  }
  ASSERT_EQ(run_helper({"delete", server.dir.string()}, "unlink", 1, data / "helper.log"), Ended::killed)
      << read_file(data / "helper.log");
  ASSERT_FALSE(fs::exists(fs::symlink_status(server.dir)));

  auto manager = make_manager(runtime, servers);
  const auto listed = run(runtime, manager->list());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.front().id, other.id);
  EXPECT_EQ(leftovers(servers), std::vector<std::string>{});
  EXPECT_EQ(files_in(data / "disk/linked"), (Files{{"world/level.dat", "kept elsewhere"}}));
}

// A deletion whose save of registry.json fails (a full disk) empties the
// moved folder at once and leaves it, the mark by which the next start
// finishes the deletion.
TEST(ServerFolderCleanUp, ADeletionThatCouldNotSaveIsFinishedByTheNextStart) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  const auto server = testing::make_server(servers, "Unsaved");
  write_files(server.dir, {{"world/level.dat", "the world"}});
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
  }
  {
    ManagerOptions options;
    options.before_registry_rename = [](const fs::path&) -> core::Status { return core::Error("No space left on device"); };
    auto manager = make_manager(runtime, servers, {}, std::move(options));
    ASSERT_TRUE(run(runtime, manager->remove(server.id)));
    EXPECT_TRUE(run(runtime, manager->list()).empty());
    const auto left = beside_registry(servers);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(names_in(left[0]), std::vector<std::string>{});
  }
  auto manager = make_manager(runtime, servers);
  EXPECT_TRUE(run(runtime, manager->list()).empty());
  EXPECT_EQ(beside_registry(servers), std::vector<fs::path>{});
}

// A mod pack or client mods export killed once its archive is whole (as it
// opens it again to read it): after a start the server folder holds what it
// held before, and the temporary folder nothing of it.
TEST_F(InterruptedWork, ExportKilledOnceItsArchiveIsWholeLeavesNothing) {
  content_test::FakeModrinth modrinth;
  modrinth.add_project({"P7dR8mSH", "fabric-api", "Fabric API"});
  const std::string fabric_api = content_test::mod_jar("fabric-api", "0.90.7");
  modrinth.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", fabric_api}}});
  for (const std::string operation : {"mrpack", "client-mods"}) {
    SCOPED_TRACE(operation);
    test::TempDir data;
    fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path dir = data / relative_dir_;
    write_files(dir, {{"mods/fabric-api-0.90.7.jar", fabric_api}, {"mods/homemade.jar", "made here"}});
    const Files before = entries_in(dir);
    const fs::path temporary = data / "tmp";
    fs::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    const Ended ended = wait_for(spawn({HQ_INTERRUPTED_WORK_HELPER, operation, dir.string(),
                                        modrinth.client_options().base_url},
                                       data / "helper.log"));
    ::unsetenv("TMPDIR");
    ASSERT_EQ(ended, Ended::killed) << read_file(data / "helper.log");

    auto manager = make_manager(runtime_, data / "servers");
    EXPECT_EQ(entries_in(dir), before);
    EXPECT_EQ(entries_in(temporary), Files{});
  }
}

// A Modrinth download cut off half-way leaves its part file in the plugin
// folder; the next start removes it.
TEST_F(InterruptedWork, ModrinthDownloadKilledMidWayIsSwept) {
  test::TempDir data;
  fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path dir = data / relative_dir_;
  ASSERT_NO_FATAL_FAILURE(kill_download_mid_way(data.path(), "plugins", dir / "plugins"));
  ASSERT_EQ(leftovers(dir).size(), 1U);

  auto manager = make_manager(runtime_, data / "servers");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_EQ(world_of(dir), before_);
}

// The same into a mods folder that is a link to the user's mods on another
// disk (its text relative, ending in a separator, and passing through another
// link): the part file out there is recorded in the server's journal, and the
// next start removes it and nothing else there, not even the user's files of
// the program's own form or of the ".part" kind.
TEST_F(InterruptedWork, ModrinthDownloadIntoALinkedModsFolderKilledMidWayIsRemoved) {
  test::TempDir data;
  fs::copy(template_.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path dir = data / relative_dir_;
  const fs::path mods = data / "disk/real/mods-on-disk";
  const Files users = {{"lithium.jar", "my mod"},
                       {".lithium.jar.123.part", "a part file of mine"},
                       {".hollowquill~download~0123456789abcdef.part", "mine, named like the program's"},
                       {"config/.hollowquill~write~0123456789abcdef", "mine too"}};
  write_files(mods, users);
  fs::create_directory_symlink("real", data / "disk/by-name");
  fs::remove_all(dir / "mods");
  fs::create_directory_symlink("../../disk/by-name/mods-on-disk/", dir / "mods");
  ASSERT_NO_FATAL_FAILURE(kill_download_mid_way(data.path(), "mods", mods, users));
  ASSERT_EQ(files_in(mods).size(), users.size() + 1);
  ASSERT_EQ(journals_of(data / "servers", id_).size(), 1U);

  auto manager = make_manager(runtime_, data / "servers");
  const Files after = files_in(mods);
  std::vector<std::string> names;
  for (const auto& [name, content] : after) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{".hollowquill~download~0123456789abcdef.part", ".lithium.jar.123.part",
                                             "config/.hollowquill~write~0123456789abcdef", "lithium.jar"}));
  if (after.size() == users.size()) {
    EXPECT_EQ(after, users);
  }
  EXPECT_EQ(journals_of(data / "servers", id_), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_symlink(dir / "mods"));
  EXPECT_EQ(world_of(dir), before_);
}

// An update-one and an update-all of a Fabric server's three mods killed at
// each of their mutating calls (the part file, its flush, the journal's
// entry, the rename into the new name, the old file's removal, the folder's
// flush): after the next start each mod is in mods/ once, in its old or its
// new version with its bytes, and neither a journal nor a part file is left.
TEST(InterruptedUpdate, KilledAtEachStepLeavesEachModInOneVersion) {
  core::Runtime runtime{2};
  content_test::FakeModrinth modrinth;
  const std::vector<std::string> mods = {"alpha", "beta", "gamma"};
  const auto jar = [](const std::string& mod, const char* version) { return content_test::mod_jar(mod, version); };
  Files files;
  for (const auto& mod : mods) {
    modrinth.add_project({mod + "-mod", mod, mod});
    modrinth.add_version({mod + "-1", mod + "-mod", "1", {{mod + "-1.jar", jar(mod, "1")}}});
    modrinth.add_version({mod + "-2", mod + "-mod", "2", {{mod + "-2.jar", jar(mod, "2")}}});
    files["mods/" + mod + "-1.jar"] = jar(mod, "1");
  }
  test::TempDir template_dir;
  auto server = testing::make_server(template_dir / "servers", "Updated");
  server.config.loader = Loader::fabric;
  write_files(server.dir, files);
  {
    auto manager = make_manager(runtime, template_dir / "servers");
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    testing::let_go(manager, "the manager");
  }
  const fs::path relative_dir = fs::relative(server.dir, template_dir.path());
  int both_before = 0;  // kills that left a mod in both versions until the start
  for (const std::string operation : {"update", "update-all"}) {
    int kills = 0;
    for (int when = 1;; ++when) {
      SCOPED_TRACE(operation + " killed at mutating call #" + std::to_string(when));
      test::TempDir data;
      fs::copy(template_dir.path(), data.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const fs::path dir = data / relative_dir;
      std::vector<std::string> args = {operation, dir.string(), modrinth.client_options().base_url};
      if (operation == "update") args.push_back("mods/beta-1.jar");
      const Ended ended = run_helper_killed_at(args, "mutating", when, data / "helper.log");
      ASSERT_NE(ended, Ended::failed) << read_file(data / "helper.log");
      for (const auto& mod : mods) {
        if (fs::exists(dir / "mods" / (mod + "-1.jar")) && fs::exists(dir / "mods" / (mod + "-2.jar"))) ++both_before;
      }

      {
        auto manager = make_manager(runtime, data / "servers");
        testing::let_go(manager, "the manager");
      }
      int updated = 0;
      Files expected;
      for (const auto& mod : mods) {
        const bool made = fs::exists(dir / "mods" / (mod + "-2.jar"));
        const std::string version = made ? "2" : "1";
        expected[mod + "-" + version + ".jar"] = jar(mod, version.c_str());
        updated += made ? 1 : 0;
      }
      EXPECT_EQ(files_in(dir / "mods"), expected);
      EXPECT_EQ(leftovers(data / "servers"), std::vector<std::string>{});
      if (ended == Ended::completed) {
        EXPECT_EQ(updated, operation == "update" ? 1 : 3);
        break;
      }
      ++kills;
      ASSERT_LT(when, 200);
    }
    EXPECT_GT(kills, 5);
  }
  EXPECT_GT(both_before, 3);
}

// What users, plugins and the game name as they like, under names earlier
// versions of the program swept, in the world, in plugin folders, at the top
// and in backups/: written by uploads, still there after two starts.
TEST(UsersFiles, SurviveEveryStart) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  auto server = testing::make_server(servers, "Mine");
  const Files files = {{"world/level.dat", "level"},
                       {"plugins/MyPlugin/.cache.1.part", "plugin cache"},
                       {"world/data/.upload-0badf00d", "data"},
                       {"world/.level.dat.2.part", "level part"},
                       {"config.tmp-old", "old config"},
                       {"server.properties.tmp-2024", "old properties"},
                       {"backups/mine.zip.tmp-1", "my archive"},
                       {"backups/.incomplete-mine.zip.part", "my part"},
                       {".world-previous-mine/level.dat", "my previous world"},
                       {".world-import-x/level.dat", "an import of mine"},
                       {".restore-staging-y/level.dat", "a restore of mine"},
                       {".swap-journal", R"({"renames":[["world",".world-import-x/world"]],"folders":[]})"}};
  fs::create_directories(server.dir);  // an upload makes no server folder
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    for (const auto& [name, content] : files) {
      const fs::path path(name);
      struct Content final : files::UploadContent {
        std::optional<std::string> text;
        core::Task<core::Result<std::optional<std::string>>> next_chunk() override { co_return std::exchange(text, {}); }
      } upload;
      upload.text = content;
      std::string folder = path.parent_path().string();
      std::string file = path.filename().string();
      const auto uploaded = run(runtime, manager->upload_file(server.id, folder, file, upload));
      ASSERT_TRUE(uploaded) << name << ": " << uploaded.error().message;
    }
  }
  for (int start = 0; start < 2; ++start) make_manager(runtime, servers);
  for (const auto& [name, content] : files) EXPECT_EQ(read_file(server.dir / name), content) << name;
}

// A ".swap-journal" uploaded into a server folder (or left by an earlier
// version), and journals in the servers folder that name paths no work of
// the server uses, are never obeyed: the world and server.properties stay
// byte for byte, a journal that fails its check is set aside, the names it
// mentions are kept, and an import after the start works.
TEST(ForeignJournals, AreNeverObeyed) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  auto server = testing::make_server(servers, "Mine");
  const fs::path dir = server.dir;
  const Files world = {{"world/level.dat", "my level"}, {"world/region/r.0.0.mca", "my region"},
                       {"server.properties", "motd=mine\n"}};
  write_files(dir, world);
  write_files(data / "elsewhere", {{".hollowquill~world-import~0000000000000000/keep", "outside"}});
  const fs::path kept_inside = dir / ".hollowquill~world-import~1111111111111111";
  struct stat properties {};
  ASSERT_EQ(::lstat((dir / "server.properties").c_str(), &properties), 0);
  struct stat world_folder {};
  ASSERT_EQ(::lstat((dir / "world").c_str(), &world_folder), 0);
  const std::string properties_inode = std::to_string(properties.st_ino);
  const std::string world_inode = std::to_string(world_folder.st_ino);
  const std::string elsewhere = (data / "elsewhere").string();
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    // What an earlier version would have undone: the world and
    // server.properties "moved back" to names the clean-up then removes.
    struct Content final : files::UploadContent {
      std::optional<std::string> text = R"({"renames":[[".hollowquill~world-import~2222222222222222","world"],)"
                                        R"([".hollowquill~write~3333333333333333","server.properties"]],"folders":[]})";
      core::Task<core::Result<std::optional<std::string>>> next_chunk() override { co_return std::exchange(text, {}); }
    } upload;
    std::string top;
    std::string name = ".swap-journal";
    ASSERT_TRUE(run(runtime, manager->upload_file(server.id, top, name, upload)));
  }
  const std::vector<std::string> forged = {
      "not a journal",
      R"({"work":[{"renames":[{"from":".hollowquill~write~4444444444444444","to":"server.properties","inode":)" +
          properties_inode + "}]}]}",
      R"({"work":[{"renames":[{"from":"world/../.hollowquill~x","to":"world","inode":)" + world_inode + "}]}]}",
      R"({"work":[{"renames":[{"from":")" + elsewhere + R"(/stolen","to":"world","inode":)" + world_inode + "}]}]}",
      R"({"work":[{"temporaries":["world"]}]})",
      R"({"work":[{"temporaries":[".hollowquill~world-import~1111111111111111"]},{"temporaries":[")" + elsewhere +
          R"(/.hollowquill~world-import~0000000000000000"]}]})",
      R"({"work":[{"folders":["world"]}]})",
  };
  bool named_inside = false;
  for (std::size_t i = 0; i < forged.size(); ++i) {
    SCOPED_TRACE(forged[i]);
    // A name of the program's own form that a journal set aside mentions
    // stays, then and at every later start.
    if (forged[i].find(kept_inside.filename().string()) != std::string::npos) {
      write_files(kept_inside, {{"world/level.dat", "named by a journal"}});
      named_inside = true;
    }
    std::ofstream(backup::journal_path(servers, server.id.to_string())) << forged[i];
    make_manager(runtime, servers);
    EXPECT_EQ(files_in(dir / "world", "world"), (Files{{"world/level.dat", "my level"}, {"world/region/r.0.0.mca", "my region"}}));
    EXPECT_EQ(read_file(dir / "server.properties"), "motd=mine\n");
    if (named_inside) {
      EXPECT_EQ(read_file(kept_inside / "world/level.dat"), "named by a journal");
    }
    EXPECT_EQ(read_file(data / "elsewhere/.hollowquill~world-import~0000000000000000/keep"), "outside");
    EXPECT_TRUE(fs::exists(dir / ".swap-journal"));
    EXPECT_FALSE(fs::exists(backup::journal_path(servers, server.id.to_string())));
    EXPECT_EQ(registry::rejected_journals(servers, server.id.to_string()).size(), i + 1);
  }

  auto manager = make_manager(runtime, servers);
  const Files imported = {{"world/level.dat", "imported level"}, {"ops.json", "[]"}};
  OnePart upload(export_of(data / "source", imported));
  const auto done = run(runtime, manager->import_world(server.id, upload));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(world_of(dir), imported);
  EXPECT_FALSE(fs::exists(backup::journal_path(servers, server.id.to_string())));
  testing::let_go(manager, "the manager");
  make_manager(runtime, servers);
  EXPECT_EQ(world_of(dir), imported);
  EXPECT_EQ(read_file(dir / "server.properties"), "motd=mine\n");
}

// What a ".swap-journal" uploaded into the server folder names steers
// nothing: the program's own names below "world" and "plugins" go all the
// same.
TEST(ForeignJournals, AnUploadedSwapJournalKeepsNothing) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  auto server = testing::make_server(servers, "Mine");
  const fs::path dir = server.dir;
  const std::string token = "~0123456789abcdef";
  const std::vector<std::string> swept = {"world/.hollowquill~upload" + token,
                                          "plugins/.hollowquill~download" + token + ".part"};
  write_files(dir, {{"world/level.dat", "my level"}, {"plugins/Mine.jar", "my plugin"}});
  for (const auto& name : swept) write_files(dir, {{name, "left by a kill"}});
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
    struct Content final : files::UploadContent {
      std::optional<std::string> text = R"({"renames":[["world","plugins"]],"folders":["world","plugins"]})";
      core::Task<core::Result<std::optional<std::string>>> next_chunk() override { co_return std::exchange(text, {}); }
    } upload;
    std::string top;
    std::string name = ".swap-journal";
    ASSERT_TRUE(run(runtime, manager->upload_file(server.id, top, name, upload)));
  }
  make_manager(runtime, servers);
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_EQ(files_in(dir), (Files{{".swap-journal", R"({"renames":[["world","plugins"]],"folders":["world","plugins"]})"},
                                  {"plugins/Mine.jar", "my plugin"},
                                  {"world/level.dat", "my level"}}));
}

// A swap of an earlier version cut off by a kill left the world in a folder
// of the program's form, and its journal in the server folder (no longer
// read): while the server folder has no world of its own, that folder stays;
// once it has and the journal is gone, the folder goes.
TEST(ServerFolderCleanUp, KeepsAFolderOfInterruptedWorkThatHoldsTheOnlyWorld) {
  struct Case {
    backup::BackupEdition edition;
    std::string world;  // a file of the world inside the folder
  };
  const std::string folder = ".hollowquill~world-import~0123456789abcdef";
  for (const Case& c : {Case{backup::BackupEdition::java, "world/level.dat"},
                        Case{backup::BackupEdition::java, "world_nether/DIM-1/region/r.0.0.mca"},
                        Case{backup::BackupEdition::java, "world_the_end/DIM1/region/r.0.0.mca"},
                        Case{backup::BackupEdition::bedrock, "worlds/Bedrock level/db/CURRENT"}}) {
    SCOPED_TRACE(c.world);
    test::TempDir servers;
    const std::string id = ServerId::random().to_string();
    const fs::path dir = servers / id;
    write_files(dir, {{folder + "/" + c.world, "the only world"},
                      {".swap-journal", R"({"renames":[["world",")" + folder + R"(/world"]],"folders":[]})"}});
    registry::recover_server_folder(servers.path(), id, dir, c.edition);
    EXPECT_EQ(read_file(dir / folder / c.world), "the only world");

    // Once the server has a world of its own (of the names the folder
    // holds) and no earlier version's journal, the folder goes.
    const std::string top = fs::path(c.world).begin()->string();
    const std::string own =
        c.edition == backup::BackupEdition::bedrock ? "worlds/Bedrock level/level.dat" : top + "/level.dat";
    write_files(dir, {{own, "a world of its own"}});
    fs::remove(dir / ".swap-journal");
    registry::recover_server_folder(servers.path(), id, dir, c.edition);
    EXPECT_FALSE(fs::exists(dir / folder));
    EXPECT_EQ(read_file(dir / own), "a world of its own");
  }
}

// A Bedrock import replaces one folder of worlds/ at a time: a folder of the
// program's form that holds worlds/<name> stays while the server's worlds/
// has no folder of that name, whatever other worlds it has, and goes once
// it has one.
TEST(ServerFolderCleanUp, KeepsAFolderThatHoldsAWorldTheServersWorldsLack) {
  test::TempDir servers;
  const std::string id = ServerId::random().to_string();
  const fs::path dir = servers / id;
  const std::string staged = ".hollowquill~world-import~0123456789abcdef";
  const std::string previous = ".hollowquill~world-previous~fedcba9876543210";
  write_files(dir, {{"worlds/Main/level.dat", "main"},
                    {staged + "/worlds/New/level.dat", "the uploaded world"},
                    {previous + "/worlds/Main/level.dat", "main set aside"}});
  const auto recovered = registry::recover_server_folder(servers.path(), id, dir, backup::BackupEdition::bedrock);
  EXPECT_EQ(read_file(dir / staged / "worlds/New/level.dat"), "the uploaded world");
  EXPECT_FALSE(fs::exists(dir / previous)) << "the server has its worlds/Main";
  EXPECT_TRUE(std::any_of(recovered.steps.begin(), recovered.steps.end(), [&](const registry::Recovered& step) {
    return step.path == dir / staged && step.detail == "the server folder has no worlds/New of its own";
  }));

  write_files(dir, {{"worlds/New/level.dat", "made by the game"}});
  registry::recover_server_folder(servers.path(), id, dir, backup::BackupEdition::bedrock);
  EXPECT_FALSE(fs::exists(dir / staged));
  EXPECT_EQ(files_in(dir / "worlds"), (Files{{"Main/level.dat", "main"}, {"New/level.dat", "made by the game"}}));
}

// Upgrades from versions that moved world folders aside one at a time, into
// folders of the program's form, and kept the swap's journal in the server
// folder (no longer read): wherever a kill cut the swap off, whatever stands
// in the journal's place, and whatever world the owner's start makes in
// between, two starts keep every world set aside or staged, log each folder
// kept, and never wait on the journal.
TEST(ServerFolderCleanUp, WorldsThatAnEarlierVersionSetAsideSurviveTwoStarts) {
  enum class Journal { none, file, fifo, folder, dangling_link };
  struct Row {
    std::string what;
    Edition edition;
    Files in_place;                       // the server folder's own world folders
    std::map<std::string, Files> aside;   // by the name of the folder of the program's form
    Journal journal;
    Files made_between = {};              // the world the owner's start makes between the two starts
  };
  const std::string previous = ".hollowquill~world-previous~0123456789abcdef";
  const std::string staged = ".hollowquill~world-import~fedcba9876543210";
  const Files overworld = {{"world/level.dat", "old level"},
                           {"world/region/r.0.0.mca", "old region 0"},
                           {"world/region/r.0.1.mca", "old region 1"},
                           {"world/data/raids.dat", "old raids"},
                           {"world/playerdata/0f1e.dat", "old player"}};
  const Files dimensions = {{"world_nether/DIM-1/region/r.0.0.mca", "old nether"},
                            {"world_the_end/DIM1/region/r.0.0.mca", "old end"}};
  Files old_world = overworld;
  old_world.insert(dimensions.begin(), dimensions.end());
  const Files new_world = {{"world/level.dat", "new level"},
                           {"world_nether/DIM-1/region/r.0.0.mca", "new nether"},
                           {"world_the_end/DIM1/region/r.0.0.mca", "new end"}};
  const std::vector<Row> rows = {
      {"the overworld set aside, the other two still in place", Edition::java, dimensions, {{previous, overworld}},
       Journal::none},
      {"the new overworld moved in, its other two still staged", Edition::java, {{"world/level.dat", "new level"}},
       {{previous, old_world},
        {staged, {{"world_nether/DIM-1/r.mca", "new nether"}, {"world_the_end/DIM1/r.mca", "new end"}}}},
       Journal::none},
      {"all three set aside, a new world made", Edition::java, {}, {{previous, old_world}}, Journal::file, new_world},
      {"a Bedrock world set aside, a new one made", Edition::bedrock, {},
       {{previous, {{"worlds/Bedrock level/db/CURRENT", "old db"}, {"worlds/Bedrock level/level.dat", "old level"}}}},
       Journal::file, {{"worlds/Bedrock level/db/CURRENT", "new db"}}},
      {"the journal a FIFO", Edition::java, {}, {{previous, old_world}}, Journal::fifo, new_world},
      {"the journal a folder", Edition::java, {}, {{previous, old_world}}, Journal::folder, new_world},
      {"the journal a dangling link", Edition::java, {}, {{previous, old_world}}, Journal::dangling_link, new_world},
  };
  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=warn");
  logging.color = false;
  log::install(logging);
  core::Runtime runtime{2};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir data;
    const fs::path servers = data / "servers";
    const auto server = testing::make_server(servers, "Upgraded", row.edition);
    const fs::path dir = server.dir;
    write_files(dir, row.in_place);
    for (const auto& [folder, files] : row.aside) write_files(dir / folder, files);
    const fs::path journal = dir / ".swap-journal";
    switch (row.journal) {
      case Journal::none: break;
      case Journal::file: write_files(dir, {{".swap-journal", R"({"renames":[["world",")" + previous + R"(/world"]]})"}}); break;
      case Journal::fifo: ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); break;
      case Journal::folder: fs::create_directories(journal / "inside"); break;
      case Journal::dangling_link: fs::create_symlink(data / "nothing-here", journal); break;
    }
    {
      auto manager = make_manager(runtime, servers);
      run(runtime, manager->upsert(server));
      ASSERT_TRUE(run(runtime, manager->save_registry()));
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ::testing::internal::CaptureStdout();
      make_manager(runtime, servers);
      const std::string logged = ::testing::internal::GetCapturedStdout();
      for (const auto& [folder, files] : row.aside) {
        EXPECT_EQ(files_in(dir / folder), files) << folder;
        EXPECT_NE(logged.find("step=kept a folder of interrupted work that holds a world path=" + (dir / folder).string()),
                  std::string::npos)
            << logged;
      }
      // The owner starts the server, which makes a world of its own.
      write_files(dir, row.made_between);
    }
    Files own = row.in_place;
    for (const auto& [name, content] : row.made_between) own[name] = content;
    for (const auto& [name, content] : own) EXPECT_EQ(read_file(dir / name), content) << name;
  }
}

// A journal that is a link to an endless file, or too large to be one the
// program writes, is not read whole: the start goes through and the world
// stays.
TEST(ForeignJournals, EndlessOrHugeOnesAreNotReadWhole) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  auto server = testing::make_server(servers, "Mine");
  const fs::path dir = server.dir;
  const std::string id = server.id.to_string();
  write_files(dir, {{"world/level.dat", "my level"}});
  {
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->save_registry()));
  }
  const std::vector<fs::path> places = {
      dir / ".swap-journal", backup::journal_path(servers, id),
      servers / core::reserved::fixed(core::reserved::kind::kRejectedJournal, id, ".json")};
  for (const auto& place : places) {
    for (const bool huge : {false, true}) {
      SCOPED_TRACE(place.string() + (huge ? " (huge)" : " (endless)"));
      if (huge) {
        // Sparse: 64 GiB of nothing, on no disk.
        std::ofstream(place) << "{";
        fs::resize_file(place, std::uint64_t{64} << 30);
      } else {
        fs::create_symlink("/dev/zero", place);
      }
      write_files(dir, {{".hollowquill~upload~5555555555555555", "left by a kill"}});
      make_manager(runtime, servers);
      EXPECT_EQ(files_in(dir / "world", "world"), (Files{{"world/level.dat", "my level"}}));
      EXPECT_FALSE(fs::exists(dir / ".hollowquill~upload~5555555555555555"));
      for (const auto& journal : journals_of(servers, server.id)) fs::remove(journal);
      fs::remove(dir / ".swap-journal");
    }
  }
}

// Deleting a server takes its journal, and those set aside for it, along.
TEST(ForeignJournals, GoWithTheirServer) {
  core::Runtime runtime{2};
  test::TempDir data;
  const fs::path servers = data / "servers";
  auto server = testing::make_server(servers, "Gone");
  fs::create_directories(server.dir);
  auto manager = make_manager(runtime, servers);
  run(runtime, manager->upsert(server));
  ASSERT_TRUE(run(runtime, manager->save_registry()));
  const std::string id = server.id.to_string();
  std::ofstream(backup::journal_path(servers, id)) << R"({"work":[]})";
  std::ofstream(servers / core::reserved::fixed(core::reserved::kind::kRejectedJournal, id, ".json")) << "x";
  ASSERT_TRUE(run(runtime, manager->remove(server.id)));
  EXPECT_EQ(journals_of(servers, server.id), std::vector<fs::path>{});
}

TEST(ServerFolderCleanUp, RemovesTheProgramsOwnNamesOnly) {
  test::TempDir servers;
  const ServerId id = ServerId::random();
  const fs::path dir = servers / id.to_string();
  const std::string token = "~0123456789abcdef";
  const std::vector<std::string> removed = {
      ".hollowquill~world-upload" + token + ".zip", ".hollowquill~world-export" + token + ".zip",
      ".hollowquill~world-import" + token + "/world/level.dat", ".hollowquill~restore-staging" + token + "/ops.json",
      ".hollowquill~restore-holding" + token + "/3", ".hollowquill~world-previous" + token + "/world/level.dat",
      "backups/.hollowquill~backup-part" + token + ".zip", "backups/.hollowquill~write" + token,
      ".hollowquill~write" + token, "mods/.hollowquill~upload" + token, "world/datapacks/.hollowquill~upload" + token,
      "plugins/.hollowquill~download" + token + ".part", ".hollowquill~download" + token + ".part"};
  // Names the game, plugins and players use, some of the forms earlier
  // versions of the program swept among them.
  const std::vector<std::string> kept = {
      "world/level.dat", "mods/sodium.jar", "pre-restore-20260101-000000/world/level.dat",
      "backups/base-20260101-000000.zip", "backups/manifest.json", "server.properties",
      "plugins/MyPlugin/.cache.1.part", "world/data/.upload-0badf00d", "world/.level.dat.2.part", "config.tmp-old",
      "server.properties.tmp-2024", "backups/mine.zip.tmp-1", "backups/.incomplete-mine.zip.part",
      ".world-previous-mine/level.dat", ".world-import-x/level.dat", ".restore-staging-y/level.dat",
      ".world-upload-0a1b2c3d.zip", "mods/.sodium.jar.123456789.part", "plugins/.modrinth-0a1b2c3d.part",
      "mods/notes.hollowquill~write~0123456789abcdef"};
  for (const auto& name : removed) write_files(dir, {{name, "x"}});
  for (const auto& name : kept) write_files(dir, {{name, "x"}});

  const auto recovered =
      registry::recover_server_folder(servers.path(), id.to_string(), dir, backup::BackupEdition::java);
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / (".hollowquill~world-import" + token)));
  EXPECT_FALSE(fs::exists(dir / (".hollowquill~restore-staging" + token)));
  EXPECT_EQ(recovered.steps.size(), removed.size());
}

// At the top of the servers folder: the program's own names go (the rest of
// a deleted server's folder, a save's temporary file), journals and every
// other name stay.
TEST(ServerFolderCleanUp, AtTheTopOfTheServersFolderRemovesTheProgramsOwnNamesOnly) {
  test::TempDir dir;
  const std::string token = "~0123456789abcdef";
  const std::vector<std::string> removed = {".hollowquill~deleted" + token + "/world/level.dat",
                                            ".hollowquill~write" + token};
  const std::vector<std::string> kept = {"registry.json", ".registry.json.tmp-4242-0", "notes.txt",
                                         "my-old-server/world/level.dat", ".hollowquill~journal~4b0c.json",
                                         ".hollowquill~rejected-journal" + token + ".json"};
  for (const auto& name : removed) dir.write(name, "x");
  for (const auto& name : kept) dir.write(name, "x");
  const auto cleaned = registry::clean_unfinished(dir.path(), {});
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(cleaned.leftovers.size(), removed.size());
}

// Without a journal nothing is moved: a world an import had set aside stays
// when the server folder has no world of its own.
TEST(ServerFolderCleanUp, KeepsASetAsideWorldWhenThereIsNoOther) {
  test::TempDir servers;
  const std::string id = ServerId::random().to_string();
  const fs::path dir = servers / id;
  const std::string aside = ".hollowquill~world-previous~0123456789abcdef";
  write_files(dir, {{aside + "/world/level.dat", "the only world"},
                    {"pre-restore-20260101-000000/world/level.dat", "before a restore"}});
  registry::recover_server_folder(servers.path(), id, dir, backup::BackupEdition::java);
  EXPECT_EQ(read_file(dir / aside / "world/level.dat"), "the only world");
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
  const fs::path leftover = server.dir / core::reserved::make(core::reserved::kind::kWorldUpload, ".zip");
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
  const std::vector<fs::path> left = beside_registry(servers);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(read_file(left[0] / "world" / "level.dat"), "the world");

  pinned.release();
  testing::let_go(manager, "the manager");
  auto next = make_manager(runtime, servers);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(servers)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"registry.json"});
}


// Where the file system takes no rename flags, a deletion still moves the
// whole folder aside in one rename and removes it.
TEST(ServerFolderCleanUp, ADeletionGoesThroughWhereTheFileSystemTakesNoRenameFlags) {
  test::TempDir temp;
  const fs::path servers = temp / "servers";
  const auto server = testing::make_server(servers, "On NFS");
  write_files(server.dir, {{"world/level.dat", "the world"}, {"backups/base-20260101-000000.zip", "archive"}});
  const auto ran = without_rename_flags([&] {
    // The filter is in place: a flagged rename is refused here.
    ASSERT_NE(::renameat2(AT_FDCWD, (temp / "nothing").c_str(), AT_FDCWD, (temp / "else").c_str(), RENAME_NOREPLACE),
              0);
    ASSERT_EQ(errno, EINVAL);
    core::Runtime runtime{2};
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    const auto removed = run(runtime, manager->remove(server.id));
    EXPECT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(run(runtime, manager->list()).empty());
  });
  if (ran == test::ChildRun::unavailable) {
    GTEST_SKIP() << "no system call filter here";
  }
  EXPECT_EQ(ran, test::ChildRun::passed);
  EXPECT_TRUE(fs::exists(servers / "registry.json"));
  EXPECT_EQ(beside_registry(servers), std::vector<fs::path>{});
}

// A servers folder that is a link to a folder on another disk is that
// disk's: a deletion there removes the whole server folder.
TEST(ServerFolderCleanUp, ADeletionInALinkedServersFolderRemovesItAll) {
  test::TempDir temp;
  const fs::path disk = temp / "disk";
  fs::create_directories(disk);
  const auto ran = hq::test::on_small_disk(disk, "size=1m", [&] {
    fs::create_directories(disk / "servers");
    const fs::path servers = temp / "servers";
    fs::create_directory_symlink(disk / "servers", servers);
    const auto server = testing::make_server(servers, "Linked");
    write_files(server.dir, {{"world/level.dat", "the world"}});
    core::Runtime runtime{2};
    auto manager = make_manager(runtime, servers);
    run(runtime, manager->upsert(server));
    ASSERT_TRUE(run(runtime, manager->remove(server.id)));
    EXPECT_EQ(beside_registry(servers), std::vector<fs::path>{});
  });
  if (ran == hq::test::SmallDiskRun::unavailable) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
}

// A folder mounted inside a server folder (another disk, or a folder of the
// user's bound there, such as plugins shared by several servers) is not the
// server's own: its deletion, and the sweep of what is left at the next
// start, remove the rest and leave what the mount holds.
TEST(ServerFolderCleanUp, ADeletionLeavesWhatIsMountedInTheServerFolder) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "a folder of this disk bound there" : "another disk");
    test::TempDir temp;
    const fs::path servers = temp / "servers";
    const auto server = testing::make_server(servers, "Mounted");
    const fs::path plugins = server.dir / "plugins";
    const fs::path shared = temp / "shared-plugins";
    fs::create_directories(plugins);
    fs::create_directories(shared);
    // The other disk is the tmpfs itself; a bound folder needs only the
    // mount namespace that comes with it.
    const fs::path disk = bound ? temp / "scratch" : plugins;
    fs::create_directories(disk);
    const auto ran = hq::test::on_small_disk(disk, "size=1m", [&] {
      ASSERT_TRUE(!bound || ::mount(shared.c_str(), plugins.c_str(), nullptr, MS_BIND, nullptr) == 0);
      core::Runtime runtime{2};
      write_files(server.dir, {{"world/level.dat", "the world"}, {"plugins/Essentials.jar", "shared plugin"}});
      auto manager = make_manager(runtime, servers);
      run(runtime, manager->upsert(server));

      ASSERT_TRUE(run(runtime, manager->remove(server.id)));
      EXPECT_TRUE(run(runtime, manager->list()).empty());
      const std::vector<fs::path> left = beside_registry(servers);
      ASSERT_EQ(left.size(), 1U);
      EXPECT_FALSE(fs::exists(left[0] / "world"));
      EXPECT_EQ(read_file(left[0] / "plugins" / "Essentials.jar"), "shared plugin");

      testing::let_go(manager, "the manager");
      auto next = make_manager(runtime, servers);
      EXPECT_EQ(read_file(left[0] / "plugins" / "Essentials.jar"), "shared plugin");
    });
    if (ran == hq::test::SmallDiskRun::unavailable) {
      GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
    if (bound) {
      EXPECT_EQ(read_file(shared / "Essentials.jar"), "shared plugin");
    }
  }
}

}  // namespace
}  // namespace hq::server
