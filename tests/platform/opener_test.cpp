// Revealing a file through the file manager's service on a session bus of
// the test's own, the folder fallback when no file manager answers, and
// openers that fail, that run on, and that many requests await at once.

#include "core/runtime.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file manager on the bus that records the items it is asked to show.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
        dbus_bus_request_name(connection_, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&error);
      throw std::runtime_error("the fake file manager could not join the bus");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeFileManager() {
    stop_ = true;
    thread_.join();
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  std::vector<std::string> shown() {
    const std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(connection_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) {
          DBusMessageIter args;
          DBusMessageIter items;
          if (dbus_message_iter_init(message, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&args, &items);
            const char* item = nullptr;
            dbus_message_iter_get_basic(&items, &item);
            const std::lock_guard lock(mutex_);
            shown_.emplace_back(item);
          }
          DBusMessage* reply = dbus_message_new_method_return(message);
          dbus_connection_send(connection_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
      }
    }
  }

  DBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "opener-calls.txt";
    const auto recorder = dir_.path() / "record-opener";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    ::setenv("HOLLOWQUILL_OPENER", recorder.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    ::unsetenv("HOLLOWQUILL_OPENER");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  core::Status reveal(const fs::path& item, const std::string& key = {},
                      std::chrono::milliseconds wait = kOpenerWait) {
    auto future =
        boost::asio::co_spawn(runtime_.executor(), reveal_in_file_manager(item, key, wait), boost::asio::use_future);
    return future.get();
  }
  std::future<core::Status> open_soon(const fs::path& folder, const std::string& key,
                                      std::chrono::milliseconds wait = kOpenerWait) {
    return boost::asio::co_spawn(runtime_.executor(), open_folder_in_file_manager(folder, key, wait),
                                 boost::asio::use_future);
  }
  std::future<core::Status> reveal_soon(const fs::path& item, const std::string& key,
                                        std::chrono::milliseconds wait = kOpenerWait) {
    return boost::asio::co_spawn(runtime_.executor(), reveal_in_file_manager(item, key, wait),
                                 boost::asio::use_future);
  }
  // An opener made of `script` (after its shebang line) that records its calls first.
  void use_opener(const std::string& name, const std::string& script) {
    const auto program = dir_.path() / name;
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n" << script;
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("HOLLOWQUILL_OPENER", program.c_str(), 1);
  }
  std::vector<std::string> opener_calls() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A private session bus in the test's folder; ends with the process.
  std::string start_bus() {
    const fs::path socket = dir_.path() / "bus";
    Command command{"dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + socket.string()}, {}, {}};
    auto spawned = Process::spawn(command);
    if (!spawned) throw std::runtime_error(spawned.error().message);
    bus_.emplace(std::move(*spawned));
    if (!eventually([&] { return fs::exists(socket); })) throw std::runtime_error("the bus did not start");
    return "unix:path=" + socket.string();
  }

  core::Runtime runtime_{2};
  hq::test::TempDir dir_;
  fs::path log_;
  std::optional<Process> bus_;
};

TEST_F(Opener, ShowsTheItemThroughTheFileManagerOnTheSessionBus) {
  const std::string address = start_bus();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeFileManager manager(address);
  ASSERT_TRUE(reveal("/srv/my server/Ä#1.jar"));
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file:///srv/my%20server/%C3%84%231.jar"});
  EXPECT_TRUE(opener_calls().empty());
}

TEST_F(Opener, OpensTheFoldersOfItemsWhenNoFileManagerAnswers) {
  ASSERT_TRUE(reveal("/srv/no bus/a.jar"));  // no session bus at all
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 1; }));
  const std::string address = start_bus();  // a bus without a file manager
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ASSERT_TRUE(reveal("/srv/bus/b.jar"));
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 2; }));
  EXPECT_EQ(opener_calls(), (std::vector<std::string>{"/srv/no bus", "/srv/bus"}));
}

// A burst of requests for one server starts one file manager; once it has
// ended, the next request starts another. Other servers are not held back.
TEST_F(Opener, StartsOneProgramPerServerWhileItRuns) {
  const auto gate = dir_.path() / "gate";
  const auto slow = dir_.path() / "slow-opener";
  std::ofstream(slow) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n"
                      << "while [ -d '" << dir_.path().string() << "' ] && [ ! -e '" << gate.string()
                      << "' ]; do sleep 0.05; done\n";  // a copy still running when the test ends ends too
  fs::permissions(slow, fs::perms::owner_all);
  ::setenv("HOLLOWQUILL_OPENER", slow.c_str(), 1);
  // Awaited for a moment only: one still running then counts as opened.
  auto open = [&](const std::string& folder, const std::string& key) { return open_soon(folder, key, 300ms).get(); };
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(open("/srv/a", "server-a"));
    ASSERT_TRUE(reveal("/srv/a/x.jar", "server-a", 300ms));  // no file manager: this would start the program too
  }
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 1; }));
  ASSERT_TRUE(open("/srv/b", "server-b"));
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opener_calls(), (std::vector<std::string>{"/srv/a", "/srv/b"}));

  std::ofstream(gate).put('\n');  // both programs end
  // No request once the third program has written its line: a program
  // started after it could write into the test's folder while it is being
  // removed, and keep it, and itself, for good.
  ASSERT_TRUE(eventually([&] {
    if (opener_calls().size() >= 3) return true;
    (void)open("/srv/a", "server-a");
    return false;
  }));
  EXPECT_EQ(opener_calls().back(), "/srv/a");
}

// The held slot is the folder the program was given: a file shown in
// another folder of the same server starts a program of its own, and once a
// program has ended the next request for its folder starts another.
TEST_F(Opener, EachFolderOfAServerHasItsOwnProgram) {
  const auto gate = dir_.path() / "gate";
  use_opener("gated-opener", "while [ -d '" + dir_.path().string() + "' ] && [ ! -e '" + gate.string() +
                                 "' ]; do sleep 0.05; done\n");
  ASSERT_TRUE(reveal("/srv/a/mods/x.jar", "server-a", 300ms));  // still running: counts as opened
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 1; }));
  ASSERT_TRUE(reveal("/srv/a/world/level.dat", "server-a", 300ms));
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 2; }));
  ASSERT_TRUE(reveal("/srv/a/mods/y.jar", "server-a", 300ms));  // the first still runs
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opener_calls(), (std::vector<std::string>{"/srv/a/mods", "/srv/a/world"}));

  std::ofstream(gate).put('\n');  // both programs end
  ASSERT_TRUE(eventually([&] {
    if (opener_calls().size() >= 3) return true;
    (void)reveal("/srv/a/mods/x.jar", "server-a", 300ms);
    return false;
  }));
  EXPECT_EQ(opener_calls().back(), "/srv/a/mods");
}

// What the opener wrote to its error output while this runs (file
// descriptor 2 goes to a file meanwhile).
class ErrorOutput {
 public:
  explicit ErrorOutput(const fs::path& file) : file_(file), saved_(::dup(STDERR_FILENO)) {
    const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(into, STDERR_FILENO);
    ::close(into);
  }
  ~ErrorOutput() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_;
};

// An opener that ends with a failure fails the request with its first line
// of error output, or its exit status when it wrote none; what it wrote
// still reaches the program's own error output. One that succeeds, whatever
// it wrote, opened.
TEST_F(Opener, AnOpenerThatFailsFailsTheRequestWithItsFirstLineOrItsExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::string reason;     // empty: success
    std::string passed_on;  // a piece of what reaches our own error output
  };
  const std::vector<Case> cases{
      {"no method, exit 3",
       "printf '\\n  xdg-open: no method available for opening '\\''%s'\\''\\nsecond line\\n' \"$1\" >&2; exit 3\n",
       "xdg-open: no method available for opening '/srv/my server'", "'/srv/my server'\nsecond line\n"},
      {"silent, exit 3", "exit 3\n", "exit status 3", ""},
      {"blank lines only, exit 1", "printf '\\n \\t\\n' >&2; exit 1\n", "exit status 1", "\n \t\n"},
      {"killed", "kill -9 $$\n", "ended by signal 9", ""},
      {"bytes that are no text", "printf 'bad \\377\\033 byte\\r\\n' >&2; exit 2\n", "bad \xEF\xBF\xBD byte",
       "bad \377\033 byte\r\n"},
      {"warnings, exit 0", "echo 'Gtk-WARNING: cannot open display' >&2; exit 0\n", "", "Gtk-WARNING"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_opener("opener-" + std::to_string(++n), c.script);
    ErrorOutput passed_on(dir_.path() / ("stderr-" + std::to_string(n)));
    const core::Status opened = open_soon("/srv/my server", "server-a").get();
    const core::Status shown = reveal("/srv/my server/a.jar", "server-a");
    const std::string written = passed_on.text();
    if (c.reason.empty()) {
      EXPECT_TRUE(opened);
      EXPECT_TRUE(shown);
    } else {
      ASSERT_FALSE(opened);
      ASSERT_FALSE(shown);
      EXPECT_EQ(opened.error().message, "could not open the folder: " + c.reason);
      EXPECT_EQ(shown.error().message, "could not show the file: " + c.reason);
    }
    EXPECT_NE(written.find(c.passed_on), std::string::npos) << written;
  }
  EXPECT_EQ(opener_calls().size(), 2 * cases.size());

  // One that cannot be started at all is named.
  const auto missing = dir_.path() / "no-such-opener";
  const auto plain = dir_.path() / "not-a-program";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  for (const auto& [program, reason] : {std::pair{missing, "No such file or directory"}, {plain, "Permission denied"}}) {
    ::setenv("HOLLOWQUILL_OPENER", program.c_str(), 1);
    const std::string told = program.string() + " cannot be started (" + reason + ")";
    const core::Status opened = open_soon("/srv/my server", "server-a").get();
    const core::Status shown = reveal("/srv/my server/a.jar", "server-a");
    ASSERT_FALSE(opened);
    ASSERT_FALSE(shown);
    EXPECT_EQ(opened.error().message, "could not open the folder: " + told);
    EXPECT_EQ(shown.error().message, "could not show the file: " + told);
  }
}

// Requests for a server while its opener is awaited await that one's
// outcome, each with its own sentence: the program runs once.
TEST_F(Opener, RequestsWhileAnOpenerIsAwaitedAwaitItsOutcome) {
  const auto gate = dir_.path() / "gate";
  use_opener("slow-failing-opener", "while [ -d '" + dir_.path().string() + "' ] && [ ! -e '" + gate.string() +
                                        "' ]; do sleep 0.05; done\necho 'no file manager here' >&2; exit 4\n");
  std::vector<std::future<core::Status>> opens;
  std::vector<std::future<core::Status>> reveals;
  opens.push_back(open_soon("/srv/a", "server-a"));
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 1; }));
  for (int i = 0; i < 5; ++i) {
    opens.push_back(open_soon("/srv/a", "server-a"));
    reveals.push_back(reveal_soon("/srv/a/x.jar", "server-a"));
  }
  std::this_thread::sleep_for(200ms);
  for (auto& answer : opens) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  std::ofstream(gate).put('\n');
  for (auto& answer : opens) {
    const core::Status status = answer.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "could not open the folder: no file manager here");
  }
  for (auto& answer : reveals) {
    const core::Status status = answer.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "could not show the file: no file manager here");
  }
  EXPECT_EQ(opener_calls(), std::vector<std::string>{"/srv/a"});
}

// Openers that run on are awaited without a thread of the blocking pool:
// with more of them awaited than the pool has threads, blocking work still
// runs at once.
TEST_F(Opener, AwaitedOpenersHoldNoThreadOfTheBlockingPool) {
  const auto gate = dir_.path() / "gate";
  use_opener("lasting-opener", "while [ -d '" + dir_.path().string() + "' ] && [ ! -e '" + gate.string() +
                                   "' ]; do sleep 0.1; done\n");
  const std::size_t count = core::blocking_thread_count() + 4;
  std::vector<std::future<core::Status>> opens;
  for (std::size_t i = 0; i < count; ++i) opens.push_back(open_soon("/srv/" + std::to_string(i), std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == count; }));
  auto work = [] { return 7; };
  auto blocking = boost::asio::co_spawn(
      runtime_.executor(), [&]() -> core::Task<int> { co_return co_await core::spawn_blocking(work); },
      boost::asio::use_future);
  EXPECT_EQ(blocking.wait_for(20s), std::future_status::ready);
  for (auto& answer : opens) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  std::ofstream(gate).put('\n');
  for (auto& answer : opens) EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace hq::platform
