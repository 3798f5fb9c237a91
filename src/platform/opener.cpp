#include "platform/opener.hpp"

#include "core/http/os_error.hpp"
#include "core/log.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace hq::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kShowItemsTimeoutMs = 3000;

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The keys of the openings under way.
class Openings {
 public:
  // False when an opening for the key is under way already.
  bool claim(const std::string& key) {
    if (key.empty()) return true;
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void end(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

Openings& openings() {
  static Openings instance;
  return instance;
}

// Starts `program` with one argument in a session of its own, standard input
// from /dev/null, the program's own output streams and no other descriptor;
// a thread of its own reaps it and then calls `ended` (at once when the
// program could not be started).
core::Status start_detached(const fs::path& program, const std::string& argument, std::function<void()> ended) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);

  std::string name = program.string();
  std::string arg = argument;
  std::vector<char*> argv{name.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    ended();
    return core::os_error(failed);
  }
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended();
  }).detach();
  return core::success();
}

// The session bus named by the environment, or the user's bus socket; none
// when there is neither (no bus is ever started for us).
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const fs::path socket = fs::path(runtime) / "bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// Asks the file manager on the session bus to show `uri`; false when there
// is no bus or no file manager answered.
bool show_items(const std::string& address, const std::string& uri) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  bool shown = false;
  if (dbus_bus_register(connection, &error) != FALSE) {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
    if (call != nullptr) {
      DBusMessageIter args;
      DBusMessageIter items;
      dbus_message_iter_init_append(call, &args);
      const char* item = uri.c_str();
      const char* startup_id = "";
      const bool built =
          dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &items) != FALSE &&
          dbus_message_iter_append_basic(&items, DBUS_TYPE_STRING, &item) != FALSE &&
          dbus_message_iter_close_container(&args, &items) != FALSE &&
          dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startup_id) != FALSE;
      if (built) {
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(connection, call, kShowItemsTimeoutMs, &error);
        if (reply != nullptr) {
          shown = true;
          dbus_message_unref(reply);
        }
      }
      dbus_message_unref(call);
    }
  }
  if (dbus_error_is_set(&error)) {
    log::get(log::kRoot).debug("the file manager did not show the item", {{"err", error.message}});
    dbus_error_free(&error);
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return shown;
}

}  // namespace

fs::path opener_program() {
  if (const char* program = std::getenv("HOLLOWQUILL_OPENER"); program != nullptr && *program != '\0') {
    return fs::path(program);
  }
  return fs::path("xdg-open");
}

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      uri.push_back(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

core::Task<core::Status> open_folder_in_file_manager(fs::path folder, std::string key) {
  if (!openings().claim(key)) co_return core::success();
  auto work = [&folder, &key] {
    return start_detached(opener_program(), folder.string(), [key] { openings().end(key); });
  };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Status> reveal_in_file_manager(fs::path item, std::string key) {
  if (!openings().claim(key)) co_return core::success();
  auto work = [&item, &key] {
    if (const auto address = session_bus_address(); address && show_items(*address, file_uri(item))) {
      openings().end(key);
      return core::success();
    }
    return start_detached(opener_program(), item.parent_path().string(), [key] { openings().end(key); });
  };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace hq::platform
