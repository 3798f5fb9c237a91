/*
 * Manages cgroup folders that cap memory and CPU for child processes. detect_cgroups reads the
 * program's own cgroup from the self file and picks a unified (v2) or hybrid (v1 memory and cpu)
 * layout. On the first create, ResourceGroups builds a folder named after the program's pid under
 * those places and can fork a keeper that clears it once the program is gone; each create then
 * makes one subfolder per name, whose ResourceGroup writes limits and members, kills processes and
 * removes the folders when destroyed.
 */
#include "platform/resource_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::system_category().message(err); }

core::Status write_file(const fs::path& file, std::string_view text) {
  // A single write call; a short write is reported as EIO, and errno is saved before close can
  // overwrite it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error{fmt::format("{}: {}", file.string(), os_text(errno))};
  const auto written = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    return core::Error{fmt::format("{}: {}", file.string(), os_text(written < 0 ? err : EIO))};
  }
  return core::success();
}

// A missing or unreadable file gives an empty string, which callers treat as having no entries.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The program's own cgroup path in the hierarchy of `controller` ("" for v2).
std::optional<std::string> own_path(const std::string& self, std::string_view controller) {
  // Each line reads hierarchy-id:controllers:path, with an empty controller list for v2. Example:
  // "4:cpu,cpuacct:/a/b" with controller "cpu" splits the list at commas, matches, and yields
  // "a/b".
  std::istringstream lines(self);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view list = std::string_view(line).substr(first + 1, second - first - 1);
    bool match = controller.empty() ? list.empty() : false;
    for (std::size_t at = 0; !controller.empty() && at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      match = match || list.substr(at, comma - at) == controller;
      at = comma + 1;
    }
    if (match) {
      std::string path = line.substr(second + 1);
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
      return path;
    }
  }
  return std::nullopt;
}

fs::path under(const fs::path& mount, const std::string& path) { return path.empty() ? mount : mount / path; }

bool lists_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    if (item == word) return true;
  }
  return false;
}

bool make_dir(const fs::path& dir, int& err) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  err = errno;
  return false;
}

// Removes an empty cgroup folder; its members may take a moment to go.
void remove_dir(const fs::path& dir) {
  // A cgroup folder stays busy while processes remain in it: up to 100 tries 2 ms apart, about 200
  // ms, then it is left in place. Other errors give up at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- The keeper. It runs in a forked copy of a threaded program, so it only
// makes async-signal-safe system calls: no allocation, no locks, no stdio.

constexpr std::size_t kKeeperPath = 4096;

// Raw pointers into strings that prepare keeps alive across the fork; the keeper has its own copy
// of that memory and never returns, so they stay valid in it.
struct KeeperPlan {
  int read_fd = -1;
  std::array<const char*, 3> dirs{};  // this run's folders
  std::size_t dir_count = 0;
  const char* kill_file = nullptr;  // v2 cgroup.kill of this run's folder
};

// Mirrors the record layout that getdents64 fills in; d_reclen gives each record's full length.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

bool join_path(char (&out)[kKeeperPath], const char* a, const char* b, const char* c) {
  std::size_t at = 0;
  for (const char* part : {a, b, c}) {
    for (const char* p = part; p != nullptr && *p != '\0'; ++p) {
      // Stops one byte short of the end to leave room for the terminating zero; a longer path
      // gives false and the caller skips it. A null part adds nothing.
      if (at + 1 >= kKeeperPath) return false;
      out[at++] = *p;
    }
  }
  out[at] = '\0';
  return true;
}

void keeper_kill_members(const char* procs) {
  const int fd = ::open(procs, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  long pid = 0;
  bool digits = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char ch = buffer[i];
      if (ch >= '0' && ch <= '9') {
        pid = pid * 10 + (ch - '0');
        digits = true;
      } else {
        // pids 0 and 1 are never signalled; kill with 0 would target the caller's own process
        // group.
        if (digits && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
}

// Kills the members of every group in `dir` and removes the groups and the
// folder; true when everything is gone.
bool keeper_clear(const char* dir) {
  bool left = false;
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(LinuxDirent64) char buffer[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        // Only subfolders are visited, "." and ".." excepted; only one level below the folder is
        // cleared.
        if (entry->d_type != DT_DIR || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
          continue;
        }
        char group[kKeeperPath];
        char procs[kKeeperPath];
        if (!join_path(group, dir, "/", name) || !join_path(procs, group, "/cgroup.procs", nullptr)) continue;
        keeper_kill_members(procs);
        if (::rmdir(group) != 0 && errno != ENOENT) left = true;
      }
    }
    ::close(fd);
  }
  if (::rmdir(dir) != 0 && errno != ENOENT) left = true;
  return !left;
}

[[noreturn]] void keeper_main(const KeeperPlan& plan) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Termination signals are ignored and setsid leaves the program's session, so signals that end
  // the program, or a closing terminal, do not end the keeper.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  const auto keep = static_cast<unsigned>(plan.read_fd);
  // Every descriptor but the read end is closed, above all the pipe's write end inherited in the
  // fork, which would otherwise keep the read from ever seeing end of file. The keep > 0 test
  // avoids a range that would wrap around.
  if (keep > 0) ::syscall(SYS_close_range, 0U, keep - 1, 0U);
  ::syscall(SYS_close_range, keep + 1, ~0U, 0U);
  ::prctl(PR_SET_NAME, "hq-keeper", 0, 0, 0);

  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(plan.read_fd, buffer, sizeof buffer);
    // Nothing is written to the pipe; read gives 0 once every copy of the write end is closed, as
    // when the program ends however it ends, or when ResourceGroups is destroyed.
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  // The program is gone: nothing it started may stay.
  if (plan.kill_file != nullptr) {
    // Writing 1 to cgroup.kill kills every process in the folder and its descendants at once.
    const int fd = ::open(plan.kill_file, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, "1", 1);
      ::close(fd);
    }
  }
  // Up to 500 rounds 10 ms apart, about 5 s. keeper_clear comes before the &&, so every folder is
  // tried each round even after one fails.
  for (int round = 0; round < 500; ++round) {
    bool done = true;
    for (std::size_t i = 0; i < plan.dir_count; ++i) done = keeper_clear(plan.dirs[i]) && done;
    if (done) break;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

CgroupPlaces detect_cgroups(const CgroupSystem& system) {
  CgroupPlaces places;
  const std::string self = read_file(system.self);
  std::error_code ec;
  // A cgroup.controllers file at the root marks the unified hierarchy; the own group must offer
  // both memory and cpu, else the places stay at their default.
  if (fs::exists(system.root / "cgroup.controllers", ec)) {
    const auto path = own_path(self, "");
    if (!path) return places;
    const fs::path own = under(system.root, *path);
    const std::string available = read_file(own / "cgroup.controllers");
    if (!lists_word(available, "memory") || !lists_word(available, "cpu")) return places;
    places = {CgroupLayout::unified, own, own, own};
    return places;
  }
  const auto memory = own_path(self, "memory");
  const auto cpu = own_path(self, "cpu");
  if (!memory || !cpu) return places;
  fs::path cpu_mount = system.root / "cpu";
  if (!fs::is_directory(cpu_mount, ec)) cpu_mount = system.root / "cpu,cpuacct";
  const fs::path memory_dir = under(system.root / "memory", *memory);
  const fs::path cpu_dir = under(cpu_mount, *cpu);
  if (!fs::exists(memory_dir / "memory.limit_in_bytes", ec) || !fs::exists(cpu_dir / "cpu.cfs_quota_us", ec)) {
    return places;
  }
  places = {CgroupLayout::hybrid, memory_dir, cpu_dir, {}};
  // In a hybrid system a v2 hierarchy mounted at unified supplies the kill place, for its
  // cgroup.kill.
  if (const auto unified = own_path(self, ""); unified && fs::exists(system.root / "unified" / "cgroup.procs", ec)) {
    places.kill = under(system.root / "unified", *unified);
  }
  return places;
}

ResourceGroup::ResourceGroup(CgroupLayout layout, std::vector<fs::path> dirs, fs::path memory, fs::path cpu,
                             fs::path kill)
    : layout_(layout), dirs_(std::move(dirs)), memory_(std::move(memory)), cpu_(std::move(cpu)), kill_(std::move(kill)) {}

// rmdir succeeds only once no process is left in a folder; remove_dir waits briefly for members to
// go.
ResourceGroup::~ResourceGroup() {
  for (const auto& dir : dirs_) remove_dir(dir);
}

core::Status ResourceGroup::set_memory_limit(std::uint64_t bytes) {
  const std::string value = std::to_string(bytes);
  if (layout_ == CgroupLayout::unified) return write_file(memory_ / "memory.max", value);
  // A failed write of the swap-inclusive limit is ignored; the memory limit alone decides the
  // result.
  if (auto status = write_file(memory_ / "memory.limit_in_bytes", value); !status) return status;
  // With swap accounting the cap covers swap too, as a commit limit would.
  std::error_code ec;
  if (fs::exists(memory_ / "memory.memsw.limit_in_bytes", ec)) {
    [[maybe_unused]] auto swap = write_file(memory_ / "memory.memsw.limit_in_bytes", value);
  }
  return core::success();
}

core::Status ResourceGroup::set_cpu_limit(std::uint64_t quota_us, std::uint64_t period_us) {
  // Example: quota 50000 and period 100000 allow half of one CPU; v2 takes both as "50000 100000"
  // in cpu.max, v1 in two files, period first.
  if (layout_ == CgroupLayout::unified) return write_file(cpu_ / "cpu.max", fmt::format("{} {}", quota_us, period_us));
  if (auto status = write_file(cpu_ / "cpu.cfs_period_us", std::to_string(period_us)); !status) return status;
  return write_file(cpu_ / "cpu.cfs_quota_us", std::to_string(quota_us));
}

core::Status ResourceGroup::add(pid_t pid) {
  const std::string value = std::to_string(pid);
  for (const auto& dir : dirs_) {
    // The pid joins each folder in turn; the first failure stops, leaving it in the folders
    // already written.
    if (auto status = write_file(dir / "cgroup.procs", value); !status) return status;
  }
  return core::success();
}

std::vector<pid_t> ResourceGroup::members() const { return read_pids(memory_ / "cgroup.procs"); }

void ResourceGroup::kill_all() noexcept {
  // The try keeps this noexcept: building paths and reading members can throw.
  try {
    std::error_code ec;
    // One write to cgroup.kill ends the whole group, when the kill place has that file.
    if (!kill_.empty() && fs::exists(kill_ / "cgroup.kill", ec) && write_file(kill_ / "cgroup.kill", "1").ok()) return;
    // Without cgroup.kill: signal the members until none is left (new ones
    // may appear while a member forks).
    for (int round = 0; round < 20; ++round) {
      const auto pids = members();
      if (pids.empty()) return;
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    // Best effort: the process itself is killed by its handle as well.
  }
}

// The places are detected once, at construction; keeper decides whether prepare forks a keeper.
ResourceGroups::ResourceGroups(CgroupSystem system, bool keeper)
    : system_(std::move(system)), places_(detect_cgroups(system_)), keeper_(keeper) {}

ResourceGroups::~ResourceGroups() {
  if (keeper_pipe_ >= 0) ::close(keeper_pipe_);  // the keeper clears this run's groups
}

ResourceGroups& ResourceGroups::instance() {
  static ResourceGroups* groups = new ResourceGroups();  // lives as long as the program
  return *groups;
}

std::vector<fs::path> ResourceGroups::instance_dirs() const {
  std::vector<fs::path> dirs;
  // In the unified layout all three places are one folder and give one entry; the hybrid layout
  // gives at most three, the size of KeeperPlan::dirs.
  for (const auto* dir : {&memory_, &cpu_, &kill_}) {
    if (!dir->empty() && std::find(dirs.begin(), dirs.end(), *dir) == dirs.end()) dirs.push_back(*dir);
  }
  return dirs;
}

core::Status ResourceGroups::prepare() {
  if (places_.layout == CgroupLayout::none) return core::Error{"no writable cgroup hierarchy with memory and cpu"};
  const std::string name = fmt::format("hollowquill-{}", ::getpid());
  int err = 0;
  if (places_.layout == CgroupLayout::unified) {
    // Child groups get the controllers only when this program's own group
    // hands them down, and a v2 group with processes cannot; the program
    // then moves itself into a leaf group of its own first.
    const fs::path control = places_.memory / "cgroup.subtree_control";
    if (!write_file(control, "+memory +cpu").ok()) {
      const fs::path leaf = places_.memory / fmt::format("hollowquill-app-{}", ::getpid());
      if (!make_dir(leaf, err)) return core::Error{fmt::format("{}: {}", leaf.string(), os_text(err))};
      if (auto moved = write_file(leaf / "cgroup.procs", std::to_string(::getpid())); !moved) return moved;
      if (auto enabled = write_file(control, "+memory +cpu"); !enabled) return enabled;
    }
    // The instance folder enables memory and cpu in its own subtree so each named group below it
    // receives the controllers.
    memory_ = cpu_ = kill_ = places_.memory / name;
    if (!make_dir(memory_, err)) return core::Error{fmt::format("{}: {}", memory_.string(), os_text(err))};
    if (auto enabled = write_file(memory_ / "cgroup.subtree_control", "+memory +cpu"); !enabled) return enabled;
  } else {
    memory_ = places_.memory / name;
    cpu_ = places_.cpu / name;
    if (!places_.kill.empty()) kill_ = places_.kill / name;
    for (const auto& dir : instance_dirs()) {
      if (!make_dir(dir, err)) return core::Error{fmt::format("{}: {}", dir.string(), os_text(err))};
    }
  }
  if (!keeper_) return core::success();

  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return core::Error{os_text(errno)};
  const auto dirs = instance_dirs();
  // texts owns the strings that plan points into; they live in this frame across the fork, and the
  // keeper reads its copy of them.
  std::vector<std::string> texts;
  for (const auto& dir : dirs) texts.push_back(dir.string());
  const std::string kill_file = kill_.empty() ? std::string() : (kill_ / "cgroup.kill").string();
  KeeperPlan plan;
  plan.read_fd = fds[0];
  plan.dir_count = texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) plan.dirs[i] = texts[i].c_str();
  plan.kill_file = kill_file.empty() ? nullptr : kill_file.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) keeper_main(plan);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return core::Error{os_text(errno)};
  }
  keeper_pipe_ = fds[1];
  return core::success();
}

core::Result<std::shared_ptr<ResourceGroup>> ResourceGroups::create(std::string_view name) {
  std::lock_guard lock(mutex_);
  // prepare runs once, on the first create, under the mutex; its error is kept and returned by
  // every later call.
  if (!prepared_) {
    prepared_ = true;
    if (auto status = prepare(); !status) prepare_error_ = status.error();
  }
  if (prepare_error_) return *prepare_error_;
  std::vector<fs::path> made;
  for (const auto& parent : instance_dirs()) {
    const fs::path dir = parent / std::string(name);
    int err = 0;
    if (!make_dir(dir, err)) {
      // A failure removes the folders already made for this name, so no half-built group stays
      // behind.
      for (const auto& done : made) remove_dir(done);
      return core::Error{fmt::format("{}: {}", dir.string(), os_text(err))};
    }
    made.push_back(dir);
  }
  const fs::path kill = kill_.empty() ? fs::path() : kill_ / std::string(name);
  return std::make_shared<ResourceGroup>(places_.layout, std::move(made), memory_ / std::string(name),
                                         cpu_ / std::string(name), kill);
}

}  // namespace hq::platform
