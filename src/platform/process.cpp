#include "platform/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace hq::platform {
namespace {

namespace asio = boost::asio;

std::string os_text(int err) { return std::system_category().message(err); }

// Forks on one thread that is never stopped, so that the children's
// parent-death signal fires only when the whole program ends.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* thread = new ForkThread();  // never destroyed: outlives every caller
    return *thread;
  }

  // Forks on the thread; the child runs `child` (which must not return).
  // Returns the child's id or -errno.
  pid_t fork_with(void (*child)(void*), void* arg) {
    std::lock_guard call(call_mutex_);
    std::unique_lock lock(mutex_);
    job_ = Job{child, arg, 0, false};
    pending_ = true;
    wake_.notify_one();
    done_.wait(lock, [this] { return job_.finished; });
    pending_ = false;
    return job_.result;
  }

 private:
  struct Job {
    void (*child)(void*) = nullptr;
    void* arg = nullptr;
    pid_t result = 0;
    bool finished = false;
  };

  ForkThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ && !job_.finished; });
      const pid_t pid = ::fork();
      if (pid == 0) job_.child(job_.arg);  // does not return
      job_.result = pid < 0 ? -errno : pid;
      job_.finished = true;
      done_.notify_all();
    }
  }

  std::mutex call_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_;
  bool pending_ = false;
};

// Everything the child needs, prepared before the fork: between fork and
// exec the child may only make async-signal-safe calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null keeps the parent's
  pid_t parent = 0;
  int stdin_fd = -1;   // read end
  int stdout_fd = -1;  // write end
  int stderr_fd = -1;  // write end
  int gate_fd = -1;    // read end: one byte means "go on"
  int report_fd = -1;  // write end: errno of a failure before or at exec
};

[[noreturn]] void child_fail(const ChildPlan& plan, int err) {
  const int value = err;
  [[maybe_unused]] const auto written = ::write(plan.report_fd, &value, sizeof value);
  ::_exit(127);
}

[[noreturn]] void child_main(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);

  // The program ignores SIGPIPE and may block signals in threads; the child
  // starts with the defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);  // the program is already gone
  ::setpgid(0, 0);

  char go = 0;
  ssize_t got = 0;
  do {
    got = ::read(plan.gate_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);  // the parent gave up on this child

  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    child_fail(plan, errno);
  }
  // Nothing else crosses the exec: not the web listener, not open files.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(plan, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// A pipe whose ends are close-on-exec and never 0, 1 or 2 (when the program
// runs with a standard stream closed, pipe2 may hand those out).
core::Result<std::array<UniqueFd, 2>> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return core::Error{os_text(errno)};
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() <= STDERR_FILENO) {
      const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return core::Error{os_text(errno)};
      end.reset(moved);
    }
  }
  return ends;
}

bool is_executable_file(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

// The file execve gets: a program with a slash as it is, otherwise the first
// executable match in PATH.
core::Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.empty()) return core::Error{os_text(ENOENT)};
  if (text.find('/') != std::string::npos) return text;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + text;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Error{os_text(ENOENT)};
}

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    const auto name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& [key, value] : command.environment) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [key, value] : command.environment) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void ignore_broken_pipe_signal() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

struct Process::State {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd in, out, err;
  std::shared_ptr<Containment> containment;
  std::mutex mutex;
  std::optional<ExitStatus> exit;

  // Collects the exit without waiting (or waiting when `block`).
  core::Result<std::optional<ExitStatus>> reap(bool block) {
    if (exit) return exit;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return core::Error{os_text(errno)};
    if (got == 0) return std::optional<ExitStatus>{};
    exit = decode(status);
    return exit;
  }

  void kill_locked() noexcept {
    if (exit) return;
    if (containment) containment->kill_all();
    ::kill(-pid, SIGKILL);  // the leader is not reaped yet, so the group id is still ours
    ::kill(pid, SIGKILL);
  }
};

Process::Process(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->kill_locked();
  [[maybe_unused]] auto reaped = state_->reap(true);
  // The containment goes last, once nothing of the child is left in it.
  state_->containment.reset();
}

core::Result<Process> Process::spawn(const Command& command, SpawnOptions options) {
  ignore_broken_pipe_signal();

  auto program = resolve_program(command.program);
  if (!program) return std::move(program).error();
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(*program);
  for (const auto& arg : command.args) args.push_back(arg);
  auto argv = pointers(args);
  auto env = build_environment(command);
  auto envp = pointers(env);
  const std::string working_dir = command.working_dir.string();

  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto gate = make_pipe();
  auto report = make_pipe();
  for (auto* pipe : {&in, &out, &err, &gate, &report}) {
    if (!pipe->ok()) return pipe->error();
  }

  ChildPlan plan;
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  plan.parent = ::getpid();
  plan.stdin_fd = (*in)[0].get();
  plan.stdout_fd = (*out)[1].get();
  plan.stderr_fd = (*err)[1].get();
  plan.gate_fd = (*gate)[0].get();
  plan.report_fd = (*report)[1].get();

  const pid_t pid = ForkThread::instance().fork_with(&child_main, &plan);
  if (pid < 0) return core::Error{os_text(-pid)};

  auto state = std::make_unique<State>();
  state->pid = pid;
  (*in)[0].reset();
  (*out)[1].reset();
  (*err)[1].reset();
  (*gate)[0].reset();
  (*report)[1].reset();

  if (options.before_exec) state->containment = options.before_exec(pid);

  const char go = 1;
  const bool released = ::write((*gate)[1].get(), &go, 1) == 1;
  (*gate)[1].reset();

  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read((*report)[0].get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno) || !released) {
    Process failed(std::move(state));  // kills what is left and reaps it
    return core::Error{os_text(released ? child_errno : ECHILD)};
  }

  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  state->in = std::move((*in)[1]);
  state->out = std::move((*out)[0]);
  state->err = std::move((*err)[0]);
  for (int fd : {state->in.get(), state->out.get(), state->err.get()}) set_nonblocking(fd);
  return Process(std::move(state));
}

std::uint32_t Process::pid() const noexcept { return static_cast<std::uint32_t>(state_->pid); }
UniqueFd Process::take_stdin() noexcept { return std::move(state_->in); }
UniqueFd Process::take_stdout() noexcept { return std::move(state_->out); }
UniqueFd Process::take_stderr() noexcept { return std::move(state_->err); }
Containment* Process::containment() const noexcept { return state_->containment.get(); }

core::Result<std::optional<ExitStatus>> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->reap(false);
}

core::Result<ExitStatus> Process::wait() {
  std::lock_guard lock(state_->mutex);
  auto status = state_->reap(true);
  if (!status) return std::move(status).error();
  return **status;
}

core::Task<core::Result<ExitStatus>> Process::async_wait() {
  const auto executor = co_await asio::this_coro::executor;
  int watch_fd = state_->pidfd ? ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 3) : -1;
  // A pidfd turns readable when the process ends; a duplicate leaves the
  // Process's own descriptor untouched. Without one, poll.
  std::optional<asio::posix::stream_descriptor> watch;
  if (watch_fd >= 0) watch.emplace(executor, watch_fd);
  asio::steady_timer poll(executor);
  for (;;) {
    auto done = try_wait();
    if (!done) co_return std::move(done).error();
    if (*done) co_return **done;
    if (watch) {
      auto [ec] = co_await watch->async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) watch.reset();
    } else {
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

bool Process::exited() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->exit.has_value();
}

void Process::kill() noexcept {
  std::lock_guard lock(state_->mutex);
  state_->kill_locked();
}

}  // namespace hq::platform
