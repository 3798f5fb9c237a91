// Revealing a file through the file manager's service on a session bus of
// the test's own, and the folder fallback when no file manager answers.

#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

  core::Status reveal(const fs::path& item, const std::string& key = {}) {
    auto future = boost::asio::co_spawn(runtime_.executor(), reveal_in_file_manager(item, key), boost::asio::use_future);
    return future.get();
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
  auto open = [&](const std::string& folder, const std::string& key) {
    return boost::asio::co_spawn(runtime_.executor(), open_folder_in_file_manager(folder, key), boost::asio::use_future)
        .get();
  };
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(open("/srv/a", "server-a"));
    ASSERT_TRUE(reveal("/srv/a/x.jar", "server-a"));  // no file manager: this would start the program too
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

}  // namespace
}  // namespace hq::platform
