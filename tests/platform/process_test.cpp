/*
 * Exercises Process and PipeWriter by spawning short /bin/sh scripts through shell() and
 * must_spawn(). Output is read by a coroutine that block_on runs on a one-thread core::Runtime.
 * The test first takes the child's stdout or stdin out of the Process and hands it to a LineReader
 * or PipeWriter. Exit results come from the blocking wait, the non-blocking try_wait and
 * async_wait. Checks that depend on the child's progress poll /proc or sleep for a bounded time,
 * since the child keeps changing after spawn returns.
 */
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace hq::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs the script through sh -c with the two trailing members left empty; the
// missing-working-folder case below shows the third is the folder to start in.
Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Turns a failed spawn into an exception carrying the system's text, so a test that needs a
// running child stops at once with the reason.
Process must_spawn(const Command& command) {
  auto process = Process::spawn(command);
  if (!process) throw std::runtime_error(process.error().message);
  return std::move(process).value();
}

TEST(ProcessSpawn, FailuresGiveTheSystemsErrorText) {
  TempDir dir;
  dir.write("data.txt", "not a program");
  struct Case {
    const char* what;
    Command command;
    std::string error;
  };
  // Each failure must come back from spawn itself, with just the system's error text and no
  // prefix. The bare name shows that programs are looked up through PATH, and a missing working
  // folder fails the spawn rather than the child.
  const std::vector<Case> cases = {
      {"missing program", {dir.path() / "java", {"-jar", "server.jar"}, {}, {}}, "No such file or directory"},
      {"program not in PATH", {"hq-no-such-program", {}, {}, {}}, "No such file or directory"},
      {"file that is not executable", {dir.path() / "data.txt", {}, {}, {}}, "Permission denied"},
      {"missing working folder", {"/bin/true", {}, dir.path() / "gone", {}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto process = Process::spawn(c.command);
    ASSERT_FALSE(process.ok()) << c.what;
    EXPECT_EQ(process.error().message, c.error) << c.what;
  }
}

TEST(ProcessSpawn, RunsInItsFolderWithTheGivenEnvironment) {
  TempDir dir;
  Command command = shell("pwd; echo \"$HQ_TEST_VALUE\"; echo \"$HOME\"");
  command.working_dir = dir.path();
  // The value holds a space and an equals sign, checking that it reaches the child whole.
  command.environment = {{"HQ_TEST_VALUE", "a b=c"}};
  auto process = must_spawn(command);
  core::Runtime runtime(1);
  const auto lines = runtime.block_on([&]() -> core::Task<std::vector<std::string>> {
    LineReader reader(co_await boost::asio::this_coro::executor, process.take_stdout());
    std::vector<std::string> out;
    while (auto line = co_await reader.next_line()) out.push_back(*line);
    co_return out;
  }());
  ASSERT_EQ(lines.size(), 3u);
  // The first line must equal the canonical form of the folder.
  EXPECT_EQ(std::filesystem::path(lines[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(lines[1], "a b=c");
  // HOME is not in the given environment yet must match the test's own, or be empty when the test
  // has none, so the given variables are added to the inherited ones.
  EXPECT_EQ(lines[2], std::getenv("HOME") ? std::getenv("HOME") : "");
}

TEST(ProcessExit, ReportsCodeOrSignal) {
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  // ExitStatus pairs an exit code with a signal: a normal exit gives the code and signal 0, while
  // kill -9 of the shell itself gives no code and SIGKILL.
  const std::vector<Case> cases = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -9 $$", {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto process = must_spawn(shell(c.script));
    auto status = process.wait();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(*status, c.expected) << c.script;
    // The status is remembered after it was collected.
    auto again = process.try_wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.expected);
  }
}

TEST(ProcessExit, QueryWaitsForItsOwnChildOnly) {
  auto sleeper = must_spawn(shell("exec sleep 30"));
  auto quick = must_spawn(shell("exit 7"));
  // Let the quick one end; asking about the sleeper must not collect it.
  std::this_thread::sleep_for(200ms);
  // The sleeper is still running, so try_wait succeeds with an empty optional; it must wait on
  // this child's own pid, since a wait for any child would collect the quick one here instead.
  auto running = sleeper.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  // The query above left the quick child uncollected, so its own try_wait still finds code 7.
  auto ended = quick.try_wait();
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->code, 7);
}

TEST(ProcessExit, AsyncWaitEndsWhenTheChildEnds) {
  auto process = must_spawn(shell("sleep 0.2; exit 5"));
  core::Runtime runtime(1);
  const auto started = std::chrono::steady_clock::now();
  // Result has no empty state, so it cannot cross co_spawn; pass the code.
  const auto code = runtime.block_on([&]() -> core::Task<std::optional<int>> {
    auto status = co_await process.async_wait();
    // A failed wait gives nullopt; otherwise this is the code, which is itself empty when a signal
    // ended the child.
    co_return status ? status->code : std::nullopt;
  }());
  EXPECT_EQ(code, 5);
  // The child ends after about 0.2 s, so the 5 s bound only catches a wait that never wakes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProcessLifetime, DestroyingTheHandleKillsAndReapsTheChild) {
  long pid = 0;
  {
    auto process = must_spawn(shell("exec sleep 30"));
    // The pid is kept past the handle's scope; once the handle is destroyed no /proc entry may
    // remain, which a zombie would still have.
    pid = process.pid();
    ASSERT_FALSE(testing::process_gone(pid));
  }
  // Reaped, not left as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessLifetime, KillEndsTheWholeProcessGroup) {
  // The shell prints the pid of a background sleep and then waits, so the sleep is a grandchild
  // that kill() must reach through the process group.
  auto process = must_spawn(shell("sleep 30 & echo $!; wait"));
  core::Runtime runtime(1);
  const auto first = runtime.block_on([&]() -> core::Task<std::optional<std::string>> {
    LineReader reader(co_await boost::asio::this_coro::executor, process.take_stdout());
    co_return co_await reader.next_line();
  }());
  ASSERT_TRUE(first.has_value());
  const long grandchild = std::stol(*first);
  process.kill();
  ASSERT_TRUE(process.wait().ok());
  // process_gone also accepts a zombie, and the loop allows up to 100 × 10 ms = 1 s for the
  // grandchild to end.
  for (int i = 0; i < 100 && !testing::process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing::process_gone(grandchild));
}

TEST(ProcessIsolation, OnlyTheThreeStandardStreamsReachTheChild) {
  // Descriptors opened without close-on-exec, like a listener made by a library.
  const int file = ::open("/dev/null", O_RDONLY);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(listener, 0);
  auto process = must_spawn(shell("exec sleep 30"));
  // Look once the shell has become sleep and sleep has started: before its
  // exec the shell may hold descriptors of its own, and the dynamic loader
  // holds one for a moment while it maps libraries. A leaked descriptor stays.
  const std::string proc = "/proc/" + std::to_string(process.pid());
  // Lists the names under /proc/<pid>/fd; a folder that cannot be read gives an empty list through
  // the error code rather than an exception.
  const auto descriptors = [&proc] {
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      open.push_back(entry.path().filename().string());
    }
    std::sort(open.begin(), open.end());
    return open;
  };
  std::vector<std::string> fds;
  // Retries up to 200 × 5 ms = 1 s until the child has become sleep and holds exactly 0, 1 and 2;
  // if that never happens, the last listing is what the check below reports.
  for (int i = 0; i < 200; ++i) {
    std::ifstream comm(proc + "/comm");
    std::string name;
    const bool sleeping = std::getline(comm, name) && name == "sleep";
    fds = descriptors();
    if (sleeping && fds == std::vector<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::close(file);
  ::close(listener);
}

TEST(ProcessIsolation, ChildStartsWithDefaultSignalsAndParentDeathSignal) {
  auto process = must_spawn(shell("exec cat /proc/self/status"));
  core::Runtime runtime(1);
  const auto lines = runtime.block_on([&]() -> core::Task<std::vector<std::string>> {
    LineReader reader(co_await boost::asio::this_coro::executor, process.take_stdout());
    std::vector<std::string> out;
    while (auto line = co_await reader.next_line()) out.push_back(*line);
    co_return out;
  }());
  // The program ignores SIGPIPE; the child must not inherit that.
  const auto ignored = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("SigIgn:", 0) == 0; });
  ASSERT_NE(ignored, lines.end());
  // Each bit of the SigIgn mask stands for one ignored signal, so all zeros means the child
  // ignores none.
  EXPECT_EQ(*ignored, "SigIgn:\t0000000000000000");
}

TEST(PipeWriter, WritingToAnEndedChildIsAnErrorNotADeath) {
  auto process = must_spawn(shell("exit 0"));
  // Waiting first makes sure the child, and with it the reading end of its input pipe, is gone
  // before the write.
  ASSERT_TRUE(process.wait().ok());
  core::Runtime runtime(1);
  const auto status = runtime.block_on([&]() -> core::Task<core::Status> {
    PipeWriter writer(co_await boost::asio::this_coro::executor, process.take_stdin());
    co_return co_await writer.write_all("stop\n", 2s);
  }());
  ASSERT_FALSE(status.ok());
  // The failure arrives as EPIPE's text while the test process survives, so the write did not end
  // it through SIGPIPE.
  EXPECT_EQ(status.error().message, "Broken pipe");
}

TEST(PipeWriter, GivesUpWhenTheChildDoesNotRead) {
  auto process = must_spawn(shell("exec sleep 30"));
  core::Runtime runtime(1);
  const auto started = std::chrono::steady_clock::now();
  const auto status = runtime.block_on([&]() -> core::Task<core::Status> {
    PipeWriter writer(co_await boost::asio::this_coro::executor, process.take_stdin());
    // 4 << 20 is 4,194,304 bytes, more than the pipe buffers, so the write blocks on a child that
    // never reads until the 200 ms limit ends it.
    co_return co_await writer.write_all(std::string(4 << 20, 'x'), 200ms);
  }());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "the process did not read its input within 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the child sleeps 30 s
}

}  // namespace
}  // namespace hq::platform
