#include "platform/opener.hpp"

#include "core/log.hpp"
#include "core/waiter.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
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

// What came of an opening.
struct Outcome {
  enum class Kind {
    opened,       // shown, or the program ran without failing for as long as it was awaited
    not_started,  // the program could not be started: `reason` names it and the system's error
    failed,       // the program ended with a failure: `reason` is its first line of error output or its status
  };
  Kind kind = Kind::opened;
  std::string reason;
};

// One opening under way: its outcome once it is known, and the requests
// awaiting it. Any thread may decide it; the first decision holds.
class Opening {
 public:
  explicit Opening(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // The end of the requests' wait for it.
  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }

  // Decides the outcome unless it is decided already; gives the one that
  // holds, and wakes every request awaiting it.
  Outcome decide(Outcome outcome) {
    std::vector<core::detail::WaiterPtr<Outcome>> woken;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return *outcome_;
      outcome_ = outcome;
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter->complete({}, outcome);
    return outcome;
  }

  std::optional<Outcome> decided() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

  // Completes with the outcome once it is decided.
  auto async_wait() {
    return core::detail::async_wait<Outcome>(
        boost::asio::use_awaitable, [this](core::detail::WaiterPtr<Outcome> waiter) { enqueue(std::move(waiter)); },
        [this](core::detail::Waiter<Outcome>* waiter) { withdraw(waiter); });
  }

 private:
  void enqueue(core::detail::WaiterPtr<Outcome> waiter) {
    std::optional<Outcome> known;
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      known = outcome_;
    }
    waiter->complete({}, std::move(*known));
  }

  void withdraw(core::detail::Waiter<Outcome>* waiter) {
    core::detail::WaiterPtr<Outcome> withdrawn;
    {
      std::lock_guard lock(mutex_);
      const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                      [waiter](const auto& queued) { return queued.get() == waiter; });
      if (found == waiters_.end()) return;  // the outcome is on its way
      withdrawn = std::move(*found);
      waiters_.erase(found);
    }
    withdrawn->abort();
  }

  const std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::vector<core::detail::WaiterPtr<Outcome>> waiters_;
};

// The openings under way, by key.
class Openings {
 public:
  struct Claim {
    std::shared_ptr<Opening> opening;
    bool first = false;  // the caller starts it; otherwise it awaits it
  };

  Claim claim(const std::string& key, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (key.empty()) return {std::make_shared<Opening>(deadline), true};
    std::lock_guard lock(mutex_);
    auto& slot = openings_[key];
    if (slot) return {slot, false};
    slot = std::make_shared<Opening>(deadline);
    return {slot, true};
  }

  // The key's opening is over: the next request starts another.
  void end(const std::string& key, const Opening* opening) {
    if (key.empty()) return;
    std::lock_guard lock(mutex_);
    if (const auto found = openings_.find(key); found != openings_.end() && found->second.get() == opening) {
      openings_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Opening>, std::less<>> openings_;
};

Openings& openings() {
  static Openings instance;
  return instance;
}

// The slot of an opening: what it is for and the folder the program is given.
std::string slot_of(const std::string& key, const fs::path& folder) {
  if (key.empty()) return key;
  return key + '\0' + folder.string();
}

// An unnamed file for a program's error output (a pipe would have to be read
// while the program runs); none when no temporary folder takes one.
UniqueFd error_output_file() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  UniqueFd file(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) {
    // A file system without unnamed files: a name of our own, gone at once.
    std::string name = std::string(folder) + "/hollowquill-opener-XXXXXX";
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (file) ::unlink(name.c_str());
  }
  // Never one of the standard streams (when the program runs with one
  // closed): the child's copy of it would close at exec.
  if (file && file.get() <= STDERR_FILENO) file.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return file;
}

// The first line of error output that is not blank, without control
// characters, at most about 1 KiB of it.
std::string first_line_of(int file) {
  std::string bytes(1024, '\0');
  ssize_t got = 0;
  do {
    got = ::pread(file, bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string line;
    for (const char c : rest.substr(0, end)) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line.push_back(c);
      else if (c == '\t') line.push_back(' ');
    }
    if (end == std::string_view::npos) line.resize(without_cut_character(line));
    const std::string shown = utf8_lossy(line);
    const auto trimmed = trim_unicode_space(shown);
    if (!trimmed.empty()) return std::string(trimmed);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// What the program's error output held passes on to our own, as when it
// wrote there itself.
void pass_on_error_output(int file) {
  std::array<char, 65536> buffer{};
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(file, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    at += got;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = ::write(STDERR_FILENO, buffer.data() + sent, static_cast<std::size_t>(got - sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += n;
    }
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// How the program's end decides its opening.
Outcome ending_of(int status, int error_output) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string reason = error_output >= 0 ? first_line_of(error_output) : std::string();
  if (reason.empty()) reason = exit_text(status);
  return {Outcome::Kind::failed, std::move(reason)};
}

// Starts `program` with one argument in a session of its own, standard input
// from /dev/null, standard output the program's own, error output to a
// temporary file and no other descriptor. A thread of its own reaps it, ends
// the key's opening and then decides it by the exit. A program that cannot be
// started decides it at once.
void start_opener(const fs::path& program, const std::string& argument, const std::string& key,
                  const std::shared_ptr<Opening>& opening) {
  UniqueFd error_output = error_output_file();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error_output) ::posix_spawn_file_actions_adddup2(&actions, error_output.get(), STDERR_FILENO);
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
    openings().end(key, opening.get());
    opening->decide({Outcome::Kind::not_started,
                     program.string() + " cannot be started (" + std::generic_category().message(failed) + ")"});
    return;
  }
  std::thread([pid, key, opening, error_output = std::move(error_output)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error_output) pass_on_error_output(error_output.get());
    Outcome outcome = ending_of(status, error_output ? error_output.get() : -1);
    openings().end(key, opening.get());
    opening->decide(std::move(outcome));
  }).detach();
}

// The opening's outcome, awaited up to its deadline: a program still running
// then counts as opened.
core::Task<Outcome> outcome_of(std::shared_ptr<Opening> opening) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto known = opening->decided()) co_return *known;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, opening->deadline());
  auto decided = opening->async_wait();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(decided) || std::move(expired));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return opening->decide({});
}

// The request's answer to its opening's outcome.
core::Status answer(const Outcome& outcome, std::string_view failure) {
  switch (outcome.kind) {
    case Outcome::Kind::opened:
      return core::success();
    case Outcome::Kind::not_started:
    case Outcome::Kind::failed:
      break;
  }
  return core::Error(std::string(failure) + outcome.reason);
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

core::Task<core::Status> open_folder_in_file_manager(fs::path folder, std::string for_key,
                                                     std::chrono::milliseconds wait) {
  const std::string key = slot_of(for_key, folder);
  const Openings::Claim claim = openings().claim(key, wait);
  const std::shared_ptr<Opening>& opening = claim.opening;
  if (claim.first) {
    auto work = [&folder, &key, &opening] { start_opener(opener_program(), folder.string(), key, opening); };
    co_await core::spawn_blocking(work);
  }
  co_return answer(co_await outcome_of(opening), "could not open the folder: ");
}

core::Task<core::Status> reveal_in_file_manager(fs::path item, std::string for_key, std::chrono::milliseconds wait) {
  // Keyed by the folder the program would be given.
  const std::string key = slot_of(for_key, item.parent_path());
  const Openings::Claim claim = openings().claim(key, wait);
  const std::shared_ptr<Opening>& opening = claim.opening;
  if (claim.first) {
    auto work = [&item, &key, &opening] {
      if (const auto address = session_bus_address(); address && show_items(*address, file_uri(item))) {
        openings().end(key, opening.get());
        opening->decide({});
        return;
      }
      start_opener(opener_program(), item.parent_path().string(), key, opening);
    };
    co_await core::spawn_blocking(work);
  }
  co_return answer(co_await outcome_of(opening), "could not show the file: ");
}

}  // namespace hq::platform
