/*
 * Tests how a server start is built and contained: the memory and CPU figures, the JVM flag sets,
 * the Java and Bedrock launch commands a recorded layout file selects, and the refusal of layout
 * files that are FIFOs, links, folders or huge. FakeTree builds a fake cgroup root and "self" file
 * in a temp folder, so detect_cgroups and ResourceGroups can be checked for each layout without
 * touching the kernel. RealCgroups tests use the machine's own hierarchy and skip where it has no
 * memory and cpu controllers or cannot be written. The last test kills the program outright and
 * checks that its children, and in the limits mode their group, go with it.
 */
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "platform/resource_group.hpp"
#include "server/limits/jvm_flags.hpp"
#include "server/limits/launch_command.hpp"
#include "server/limits/resource_limits.hpp"
#include "support/hostile_files.hpp"
#include "test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;

// Strips trailing newlines, so a value compares equal whether or not the writer ended it with a
// newline, as kernel control files do.
std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ResourceLimits, MemoryAndCpuFigures) {
  // The figures are 1.3 times the MiB count, truncated: 512 × 1,048,576 × 1.3 = 697,932,185.6
  // gives 697,932,185. The largest 32-bit input gives about 5.85e15, which still fits in 64 bits.
  EXPECT_EQ(resource_limits::job_memory_limit(512), 697'932'185u);
  EXPECT_EQ(resource_limits::job_memory_limit(1024), 1'395'864'371u);
  EXPECT_EQ(resource_limits::job_memory_limit(4096), 5'583'457'484u);
  EXPECT_EQ(resource_limits::job_memory_limit(4'294'967'295u), 5'854'679'514'218'496u);

  struct Rate {
    std::optional<std::uint8_t> percent;
    std::optional<std::uint32_t> rate;
  };
  // The rate is percent × 100, capped at 10000 (250% gives 10000). Zero and an absent percent give
  // no rate, so no CPU cap is applied.
  for (const auto& c : std::vector<Rate>{{50, 5000}, {100, 10000}, {250, 10000}, {1, 100}, {0, {}}, {{}, {}}}) {
    EXPECT_EQ(resource_limits::cpu_rate(c.percent), c.rate) << int(c.percent.value_or(255));
  }
  // A share of the whole machine: half of 8 CPUs is 4 CPUs' time per period.
  EXPECT_EQ(resource_limits::cpu_quota_us(5000, 8), 400'000u);
  // The quota is rate × CPUs × 10 µs, meaning rate/10000 of a 100,000 µs period per CPU: 10000 on
  // one CPU is the whole period, and 100 is 1,000 µs.
  EXPECT_EQ(resource_limits::cpu_quota_us(10000, 1), 100'000u);
  EXPECT_EQ(resource_limits::cpu_quota_us(100, 1), 1'000u);  // the kernel's smallest quota
}

// Below 4096 MB only the three G1 flags are used, even for 0. From 4096 MB there are 19 flags that
// start with the same three, with a -D property at index 17 and the netty allocator setting last.
TEST(JvmFlags, ShortSetBelow4096AndFullSetFrom4096) {
  const std::vector<std::string> basic = {"-XX:+UseG1GC", "-XX:+ParallelRefProcEnabled", "-XX:MaxGCPauseMillis=200"};
  EXPECT_EQ(jvm_flags::jvm_gc_flags(4095), basic);
  EXPECT_EQ(jvm_flags::jvm_gc_flags(0), basic);
  const auto full = jvm_flags::jvm_gc_flags(4096);
  ASSERT_EQ(full.size(), 19u);
  EXPECT_TRUE(std::equal(basic.begin(), basic.end(), full.begin()));
  EXPECT_EQ(full[17].rfind("-D", 0), 0u);
  EXPECT_NE(full[17].find('='), std::string::npos);
  EXPECT_EQ(full.back(), "-Dio.netty.allocator.type=pooled");
}

TEST(LaunchCommand, JavaHeapArgumentsAndOrder) {
  struct Case {
    std::uint32_t ram_mb;
    std::string xms, xmx;
  };
  const fs::path dir = "/srv/hq/servers/abc";
  // -Xmx is the RAM figure, and -Xms is a quarter of it but never below 512: 2047/4 = 511 is
  // raised to 512, 3000 gives 750, 4096 gives 1024.
  for (const auto& c : std::vector<Case>{{512, "-Xms512M", "-Xmx512M"},
                                         {2047, "-Xms512M", "-Xmx2047M"},
                                         {3000, "-Xms750M", "-Xmx3000M"},
                                         {4096, "-Xms1024M", "-Xmx4096M"}}) {
    auto command = launch::java_command("/opt/jre-21/bin/java", dir, c.ram_mb);
    ASSERT_TRUE(command.ok()) << c.ram_mb;
    std::vector<std::string> expected = {c.xms, c.xmx};
    // After the heap pair come the GC flags for the same RAM, then -jar with the folder's
    // server.jar and nogui.
    for (auto& flag : jvm_flags::jvm_gc_flags(c.ram_mb)) expected.push_back(flag);
    expected.insert(expected.end(), {"-jar", "/srv/hq/servers/abc/server.jar", "nogui"});
    EXPECT_EQ(command->args, expected) << c.ram_mb;
    EXPECT_EQ(command->program, "/opt/jre-21/bin/java");
    EXPECT_EQ(command->working_dir, dir);
  }
  // Anything under 512 MB is refused with a fixed sentence that quotes the figure.
  const auto refused = launch::java_command("java", dir, 511);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "A Java server needs at least 512 MB of memory; this one is set to 511 MB.");
}

TEST(LaunchCommand, BedrockRunsItsBinaryWithItsLibraries) {
  const auto command = launch::bedrock_command("/srv/hq/servers/b");
  EXPECT_EQ(command.program, "/srv/hq/servers/b/bedrock_server");
  EXPECT_TRUE(command.args.empty());
  // LD_LIBRARY_PATH is the server folder, so the binary loads its shared libraries from there;
  // nothing else is added to the environment.
  EXPECT_EQ(command.working_dir, "/srv/hq/servers/b");
  EXPECT_EQ(command.environment,
            (std::vector<std::pair<std::string, std::string>>{{"LD_LIBRARY_PATH", "/srv/hq/servers/b"}}));
}

TEST(LaunchCommand, RecordedLayoutChoosesWhatJavaStarts) {
  TempDir dir;
  const fs::path folder = dir.path();
  // Checks the heap pair for 2048 MB and returns only what follows the GC flags, which is the part
  // that the layout chooses.
  const auto tail = [&](const core::Result<platform::Command>& command) {
    const std::vector<std::string>& args = command->args;
    const auto gc = jvm_flags::jvm_gc_flags(2048);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"-Xms512M", "-Xmx2048M"}));
    return std::vector<std::string>(args.begin() + 2 + static_cast<std::ptrdiff_t>(gc.size()), args.end());
  };
  constexpr const char* kArgs = "libraries/net/minecraftforge/forge/1.21.11-61.2.0/unix_args.txt";

  // No layout file: server.jar, which must be there.
  auto missing = launch::java_server_command("java", folder, 2048);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "server.jar is missing from the server folder");
  std::ofstream(folder / "server.jar") << "jar";
  EXPECT_EQ(tail(launch::java_server_command("java", folder, 2048)),
            (std::vector<std::string>{"-jar", (folder / "server.jar").string(), "nogui"}));

  launch::LaunchLayout arguments{launch::LaunchKind::argument_files, "", {"user_jvm_args.txt", kArgs}};
  ASSERT_TRUE(launch::write_launch_layout(folder, arguments).ok());
  // Writing a layout and reading it back must give an equal value.
  EXPECT_EQ(launch::read_launch_layout(folder).value(), arguments);
  // The listed files are checked in order: the first missing one, user_jvm_args.txt, is reported
  // before the second.
  EXPECT_EQ(launch::java_server_command("java", folder, 2048).error().message,
            "user_jvm_args.txt is missing from the server folder");
  std::ofstream(folder / "user_jvm_args.txt") << "# -Xmx4G\n";
  EXPECT_EQ(launch::java_server_command("java", folder, 2048).error().message,
            std::string(kArgs) + " is missing from the server folder");
  fs::create_directories((folder / kArgs).parent_path());
  std::ofstream(folder / kArgs) << "-cp x.jar Main\n";
  const auto argument_command = launch::java_server_command("java", folder, 2048);
  ASSERT_TRUE(argument_command.ok()) << argument_command.error().message;
  // Each file becomes a relative @file argument, and the working folder is the server folder, so
  // the paths resolve inside it.
  EXPECT_EQ(tail(argument_command), (std::vector<std::string>{"@user_jvm_args.txt", std::string("@") + kArgs, "nogui"}));
  EXPECT_EQ(argument_command->working_dir, folder);

  std::ofstream(folder / "forge-1.20.4-49.0.30-shim.jar") << "jar";
  // The layout file is written as raw JSON here, so the reader is tested on text that
  // write_launch_layout did not produce.
  std::ofstream(folder / launch::kLayoutFileName) << R"({"kind":"launcher_jar","jar":"forge-1.20.4-49.0.30-shim.jar"})";
  EXPECT_EQ(tail(launch::java_server_command("java", folder, 2048)),
            (std::vector<std::string>{"-jar", (folder / "forge-1.20.4-49.0.30-shim.jar").string(), "nogui"}));

  // A layout file that cannot be used refuses the start.
  struct Refused {
    const char* text;
    const char* error;
  };
  // A ".." path and an absolute path are both refused as outside the folder, an argument_files
  // layout with no list is refused, and an unknown kind cannot be read.
  for (const auto& r : {Refused{R"({"kind":"launcher_jar","jar":"../../bin/evil.jar"})",
                                "hollowquill-launch.json names a file outside the server folder: ../../bin/evil.jar"},
                        Refused{R"({"kind":"argument_files","files":["/etc/passwd"]})",
                                "hollowquill-launch.json names a file outside the server folder: /etc/passwd"},
                        Refused{R"({"kind":"argument_files"})", "hollowquill-launch.json names no file to start"},
                        Refused{R"({"kind":"script"})", "hollowquill-launch.json cannot be read: "}}) {
    std::ofstream(folder / launch::kLayoutFileName) << r.text;
    const auto command = launch::java_server_command("java", folder, 2048);
    ASSERT_FALSE(command.ok()) << r.text;
    // Only the start of each message is compared, because the unreadable case carries more text
    // after the colon.
    EXPECT_EQ(command.error().message.substr(0, std::string_view(r.error).size()), r.error);
  }
  // Writing refuses a jar outside the folder as well, so such a layout cannot be saved, not only
  // not read.
  EXPECT_FALSE(launch::write_launch_layout(folder, {launch::LaunchKind::launcher_jar, "../x.jar", {}}).ok());
}

// What a game server or plugin can put in the layout's place refuses the
// start at once, in little memory, and is never followed out of the folder.
TEST(LaunchLayout, HostileFilesRefuseTheStart) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "layout.json") << R"({"kind":"launcher_jar","jar":"evil.jar"})";
  const std::string not_regular =
      "hollowquill-launch.json in the server folder is not a regular file (a link, a folder or a special file)";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::string error;
  } cases[] = {
      {"FIFO", [](const fs::path& file) { test::make_fifo(file); }, not_regular},
      {"link outside", [&](const fs::path& file) { test::make_link(file, outside / "layout.json"); }, not_regular},
      {"folder", [](const fs::path& file) { fs::create_directories(file); }, not_regular},
      {"1.5 GB", [](const fs::path& file) { test::make_sparse(file, test::kHugeFileSize, "{"); },
       "hollowquill-launch.json is larger than 64 KiB, too large for a launch layout"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, named after the case, with an evil.jar beside the layout, so
    // a layout that was taken would find a jar to start.
    const fs::path folder = dir.path() / c.what;
    fs::create_directories(folder);
    std::ofstream(folder / "evil.jar") << "jar";
    const fs::path file = folder / launch::kLayoutFileName;
    c.arrange(file);
    test::reset_peak_memory();
    const auto before = test::peak_memory();
    std::optional<core::Result<launch::LaunchLayout>> layout;
    // The layout file is passed to finishes_within because a FIFO would block a reader that opened
    // it.
    EXPECT_TRUE(test::finishes_within([&] { layout.emplace(launch::read_launch_layout(folder)); }, 10s, {file}))
        << c.what << " kept the reader waiting";
    // The 1.5 GB sparse case must not grow memory by 64 MiB (64 << 20) or more, so the size limit
    // is enforced before reading.
    EXPECT_LT(test::peak_memory_growth(before), std::uint64_t{64} << 20) << c.what;
    // A read that never finished leaves layout empty; that, or a success, is a failure, and
    // continue skips the message check.
    if (!layout || layout->ok()) {
      ADD_FAILURE() << c.what << " was taken for a layout";
      continue;
    }
    EXPECT_TRUE(layout->error().message.starts_with(c.error)) << c.what << ": " << layout->error().message;
  }
}

// A fake cgroup tree of the given layout; the program's own group is "app".
struct FakeTree {
  TempDir dir;
  // The fake root is the "cgroup" folder and the membership file is "self", both inside the temp
  // folder.
  platform::CgroupSystem system{dir.path() / "cgroup", dir.path() / "self"};

  // Creates the folder under the fake root and writes each named file there.
  void make(const fs::path& folder, std::initializer_list<std::pair<const char*, const char*>> files) const {
    fs::create_directories(system.root / folder);
    for (const auto& [name, text] : files) std::ofstream(system.root / folder / name) << text;
  }
};

TEST(CgroupLayout, IsFoundFromTheMountedTrees) {
  {
    FakeTree tree;
    tree.dir.write("self", "0::/user/app\n");
    // Both the root and the group list cpu and memory, so the layout is unified and the memory and
    // kill places are both the program's own group.
    tree.make("", {{"cgroup.controllers", "cpu memory pids"}});
    tree.make("user/app", {{"cgroup.controllers", "cpu io memory pids"}});
    const auto places = platform::detect_cgroups(tree.system);
    EXPECT_EQ(places.layout, platform::CgroupLayout::unified);
    EXPECT_EQ(places.memory, tree.system.root / "user/app");
    EXPECT_EQ(places.kill, tree.system.root / "user/app");
  }
  {
    FakeTree tree;
    tree.dir.write("self", "0::/user/app\n");
    // With only pids offered, the layout is none: memory and cpu are both needed.
    tree.make("", {{"cgroup.controllers", "pids"}});
    tree.make("user/app", {{"cgroup.controllers", "pids"}});
    EXPECT_EQ(platform::detect_cgroups(tree.system).layout, platform::CgroupLayout::none);
  }
  {
    FakeTree tree;
    // v1 lines for memory and cpu,cpuacct plus a "0::/" line make a hybrid layout. Memory is
    // joined with its group path /jobs/me, cpu stays at its hierarchy's root "/", and kill uses
    // the unified folder.
    tree.dir.write("self", "4:memory:/jobs/me\n1:cpu,cpuacct:/\n0::/\n");
    tree.make("memory/jobs/me", {{"memory.limit_in_bytes", "9223372036854771712"}});
    tree.make("cpu,cpuacct", {{"cpu.cfs_quota_us", "-1"}});
    tree.make("unified", {{"cgroup.procs", ""}});
    const auto places = platform::detect_cgroups(tree.system);
    EXPECT_EQ(places.layout, platform::CgroupLayout::hybrid);
    EXPECT_EQ(places.memory, tree.system.root / "memory/jobs/me");
    EXPECT_EQ(places.cpu, tree.system.root / "cpu,cpuacct");
    EXPECT_EQ(places.kill, tree.system.root / "unified");
  }
  {
    FakeTree tree;
    // Only "0::/" and no files under the root give none.
    tree.dir.write("self", "0::/\n");
    EXPECT_EQ(platform::detect_cgroups(tree.system).layout, platform::CgroupLayout::none);
  }
}

TEST(ResourceLimits, WritesTheLimitsOfEachLayout) {
  const pid_t child = 4'000'000;  // never signalled: the fake tree is not the kernel's
  {
    FakeTree tree;
    tree.dir.write("self", "0::/app\n");
    tree.make("", {{"cgroup.controllers", "cpu memory"}});
    tree.make("app", {{"cgroup.controllers", "cpu memory"}});
    platform::ResourceGroups groups(tree.system, false);
    // waitid on a pid that is not our child reports it as gone, so place by hand.
    auto group = groups.create("s1");
    ASSERT_TRUE(group.ok()) << group.error().message;
    ASSERT_TRUE((*group)->set_memory_limit(resource_limits::job_memory_limit(1024)).ok());
    ASSERT_TRUE((*group)->set_cpu_limit(400'000, 100'000).ok());
    ASSERT_TRUE((*group)->add(child).ok());
    // Groups go under the program's own group, in a folder named hollowquill-<pid>, then the group
    // name.
    const fs::path dir = tree.system.root / "app" / fmt::format("hollowquill-{}", ::getpid()) / "s1";
    EXPECT_EQ(slurp(dir / "memory.max"), "1395864371");
    EXPECT_EQ(slurp(dir / "cpu.max"), "400000 100000");
    EXPECT_EQ(slurp(dir / "cgroup.procs"), "4000000");
    // The parent's subtree_control enables memory and cpu, so the group's memory.max and cpu.max
    // files apply.
    EXPECT_EQ(slurp(tree.system.root / "app" / "cgroup.subtree_control"), "+memory +cpu");
  }
  {
    FakeTree tree;
    // In the hybrid layout each v1 hierarchy gets its own instance folder. The CPU limit is split
    // into quota and period files, and the process is written into the procs file of all three
    // trees.
    tree.dir.write("self", "4:memory:/m\n1:cpu,cpuacct:/c\n0::/\n");
    tree.make("memory/m", {{"memory.limit_in_bytes", "0"}});
    tree.make("cpu/c", {{"cpu.cfs_quota_us", "-1"}});
    tree.make("unified", {{"cgroup.procs", ""}});
    platform::ResourceGroups groups(tree.system, false);
    auto group = groups.create("s2");
    ASSERT_TRUE(group.ok()) << group.error().message;
    ASSERT_TRUE((*group)->set_memory_limit(697'932'185).ok());
    ASSERT_TRUE((*group)->set_cpu_limit(50'000, 100'000).ok());
    ASSERT_TRUE((*group)->add(child).ok());
    const std::string instance = fmt::format("hollowquill-{}", ::getpid());
    EXPECT_EQ(slurp(tree.system.root / "memory/m" / instance / "s2/memory.limit_in_bytes"), "697932185");
    EXPECT_EQ(slurp(tree.system.root / "cpu/c" / instance / "s2/cpu.cfs_quota_us"), "50000");
    EXPECT_EQ(slurp(tree.system.root / "cpu/c" / instance / "s2/cpu.cfs_period_us"), "100000");
    for (const char* hierarchy : {"memory/m", "cpu/c", "unified"}) {
      EXPECT_EQ(slurp(tree.system.root / hierarchy / instance / "s2/cgroup.procs"), "4000000") << hierarchy;
    }
  }
}

TEST(ResourceLimits, FailuresGiveTheFixedSentences) {
  FakeTree tree;
  tree.dir.write("self", "0::/\n");
  // With no layout, apply_job_limits refuses with the fixed sentence, while apply_limits returns
  // nullptr so the start can go on without containment.
  platform::ResourceGroups none(tree.system, false);
  auto refused = resource_limits::apply_job_limits(::getpid(), 1024, 50, none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "CreateJobObjectW failed");
  // Without a group the start goes on: the warning path gives no containment.
  EXPECT_EQ(resource_limits::apply_limits(::getpid(), 1024, 50, none), nullptr);

}

// The real cgroups of this machine; skipped where none is writable.
class RealCgroups : public ::testing::Test {
 protected:
  // Skips unless the machine has a layout and a probe group can actually be created, since a
  // hierarchy may exist but be read-only.
  void SetUp() override {
    auto& groups = platform::ResourceGroups::instance();
    if (groups.layout() == platform::CgroupLayout::none) GTEST_SKIP() << "no cgroup hierarchy with memory and cpu here";
    auto probe = groups.create("probe");
    if (!probe) GTEST_SKIP() << "cgroups are not writable here: " << probe.error().message;
  }
};

// The kernel keeps memory limits in whole pages: with 4096-byte pages, 1,395,864,371 reads back as
// 1,395,863,552.
std::uint64_t page_floor(std::uint64_t bytes) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return bytes / page * page;
}

TEST_F(RealCgroups, LimitsReadBackAndTheGroupGoesWithTheProcess) {
  // The shell starts one sleep in the background and then becomes a second sleep by exec, so the
  // group should end with two members, one of them the spawned pid.
  auto process = platform::Process::spawn({"/bin/sh", {"-c", "sleep 30 & exec sleep 30"}, {}, {}},
                                          resource_limits::limited_spawn(1024, 50));
  ASSERT_TRUE(process.ok()) << process.error().message;
  auto* group = dynamic_cast<platform::ResourceGroup*>(process->containment());
  ASSERT_NE(group, nullptr);
  const auto cpus = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
  // limited_spawn(1024, 50) gives rate 5000, so the quota is half of all online CPUs' time per
  // period.
  const std::string quota = std::to_string(resource_limits::cpu_quota_us(5000, cpus));
  if (platform::ResourceGroups::instance().layout() == platform::CgroupLayout::unified) {
    EXPECT_EQ(slurp(group->memory_dir() / "memory.max"), std::to_string(page_floor(1'395'864'371)));
    EXPECT_EQ(slurp(group->cpu_dir() / "cpu.max"), quota + " 100000");
  } else {
    EXPECT_EQ(slurp(group->memory_dir() / "memory.limit_in_bytes"), std::to_string(page_floor(1'395'864'371)));
    EXPECT_EQ(slurp(group->cpu_dir() / "cpu.cfs_quota_us"), quota);
  }
  // Waits up to 100 × 10 ms for the background sleep to appear in the group.
  for (int i = 0; i < 100 && group->members().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto members = group->members();
  EXPECT_EQ(members.size(), 2u);  // the shell and the sleep it started
  EXPECT_NE(std::find(members.begin(), members.end(), static_cast<pid_t>(process->pid())), members.end());

  // The folders are taken before the process is destroyed, because afterwards there is no group
  // left to ask.
  const auto dirs = group->dirs();
  {
    // Moving the process into this scope destroys it at the brace; after that, every member must
    // be gone and every group folder removed.
    auto dying = std::move(process).value();
  }
  for (const auto& pid : members) EXPECT_TRUE(platform::testing::process_gone(pid)) << pid;
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(RealCgroups, AChildThatAlreadyExitedGetsNoGroup) {
  auto reaped = platform::Process::spawn({"/bin/true", {}, {}, {}});
  ASSERT_TRUE(reaped.ok());
  const auto pid = static_cast<pid_t>(reaped->pid());
  ASSERT_TRUE(reaped->wait().ok());
  // An exited pid is refused with a fixed sentence rather than given a group.
  auto gone = resource_limits::apply_job_limits(pid, 1024, std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "process already exited");
  // The failed attempt left no group folder behind.
  for (const auto& dir : platform::ResourceGroups::instance().instance_dirs()) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      // rfind with position 0 tests for the "server-<pid>-" prefix, so no folder for this pid may
      // remain in any instance folder.
      EXPECT_NE(entry.path().filename().string().rfind("server-" + std::to_string(pid) + "-", 0), 0u) << entry.path();
    }
  }
}

TEST_F(RealCgroups, AStandinAllocatingPastItsCapIsKilled) {
  TempDir dir;
  fs::copy_file(HQ_STANDIN_JAR, dir.path() / "server.jar");
  dir.write("server.properties", "server-port=0\n");
  // No CPU cap (0) must keep the memory cap: 512 MB gives about 666 MiB.
  auto process = platform::Process::spawn(*launch::java_command("java", dir.path(), 512),
                                          resource_limits::limited_spawn(512, 0));
  ASSERT_TRUE(process.ok()) << process.error().message;
  core::Runtime runtime(2);
  const auto outcome = runtime.block_on([&]() -> core::Task<std::string> {
    platform::LineReader out(co_await boost::asio::this_coro::executor, process->take_stdout());
    platform::PipeWriter in(co_await boost::asio::this_coro::executor, process->take_stdin());
    std::string last;
    bool sent = false;
    while (auto line = co_await out.next_line()) {
      last = *line;
      if (!sent && line->find("Done (") != std::string::npos) {
        sent = true;
        if (!co_await in.write_all("standin alloc 2048\n", 5s)) co_return "could not send";
      }
    }
    auto status = co_await process->async_wait();
    if (!status) co_return status.error().message;
    // Only a SIGKILL counts as the cap acting, and any other ending reports the last line it saw.
    if (status->signal != SIGKILL) co_return "ended without SIGKILL after: " + last;
    co_return last;
  }());
  // Some allocation must have been reported, but not the full 2048 MB, so the kill came partway
  // through.
  EXPECT_NE(outcome.find("standin: allocated"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("allocated 2048 MB"), std::string::npos) << outcome;
}

// Hollowquill killed outright: its children and their groups go with it.
TEST(ProgramDeath, ChildrenDieWhenTheProgramIsKilled) {
  const bool cgroups = platform::ResourceGroups::instance().layout() != platform::CgroupLayout::none;
  for (const std::string mode : {"plain", "limits"}) {
    if (mode == "limits" && !cgroups) {
      std::printf("skipping the limits case: no cgroup hierarchy with memory and cpu here\n");
      continue;
    }
    // The helper's first line gives its child's pid, its grandchild's pid and, in the limits mode,
    // the group folder.
    auto helper = platform::Process::spawn({HQ_ORPHAN_HELPER, {mode}, {}, {}});
    ASSERT_TRUE(helper.ok()) << helper.error().message;
    core::Runtime runtime(1);
    const auto line = runtime.block_on([&]() -> core::Task<std::string> {
      platform::LineReader out(co_await boost::asio::this_coro::executor, helper->take_stdout());
      co_return (co_await out.next_line()).value_or("");
    }());
    long child = 0, grandchild = 0;
    std::string group;
    std::istringstream(line) >> child >> grandchild >> group;
    ASSERT_GT(child, 0) << mode << ": " << line;
    ASSERT_GT(grandchild, 0) << mode << ": " << line;
    // The grandchild must be alive before the kill, or its later absence would prove nothing.
    ASSERT_FALSE(platform::testing::process_gone(grandchild));

    ::kill(static_cast<pid_t>(helper->pid()), SIGKILL);
    ASSERT_TRUE(helper->wait().ok());
    bool gone = false;
    // Polls up to 300 × 10 ms. The child must be gone in both modes; in the limits mode the
    // grandchild and the group folder must be gone too.
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = platform::testing::process_gone(child) &&
             (mode == "plain" || (platform::testing::process_gone(grandchild) && !fs::exists(group)));
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << mode;
    // The parent-death signal reaches only the direct child; the group catches the rest.
    if (mode == "plain") ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
}

}  // namespace
}  // namespace hq::server
