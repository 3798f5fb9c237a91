#pragma once
// Child processes with piped standard streams.
//
// A child starts with its standard input, output and error connected to pipes
// and every other descriptor closed, in a process group of its own, and with
// SIGKILL as its parent-death signal, so it ends when Hollowquill ends even
// when Hollowquill is killed. Children are forked from one thread that lives
// as long as the program, because the kernel sends the parent-death signal
// when the forking thread ends, not the process.
//
// A Process owns its child: destroying it while the child runs kills the
// child (and whatever Containment it was placed in) and reaps it. Queries
// about the exit only ever wait for this one child, never for others.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hq::platform {

// What to run. A program without a slash is looked up in PATH.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child's working folder; empty keeps the caller's.
  std::filesystem::path working_dir;
  // Variables set (or replaced) in the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment;

  friend bool operator==(const Command&, const Command&) = default;
};

// How a child ended: its exit status, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;  // none when a signal ended the process
  int signal = 0;           // 0 when the process exited by itself

  bool success() const noexcept { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Something that holds a child and everything it started (a resource group).
// kill_all ends every member; destroying it releases the group.
class Containment {
 public:
  virtual ~Containment() = default;
  virtual void kill_all() noexcept = 0;
};

struct SpawnOptions {
  // Called in the parent with the child's id while the child waits before
  // exec; the child execs when it returns. The returned containment (may be
  // null) is owned by the Process and killed with it.
  std::function<std::shared_ptr<Containment>(pid_t)> before_exec;
};

class Process {
 public:
  // Starts the command. A program that cannot be found or executed, or a
  // working folder that cannot be entered, gives the system's error text.
  static core::Result<Process> spawn(const Command& command, SpawnOptions options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child and its containment when it still runs, and reaps it.
  ~Process();

  std::uint32_t pid() const noexcept;

  // The parent's ends of the pipes (non-blocking, close-on-exec); each can be
  // taken once, later calls give an empty descriptor.
  UniqueFd take_stdin() noexcept;
  UniqueFd take_stdout() noexcept;
  UniqueFd take_stderr() noexcept;

  // Without waiting: the exit status once the child has ended, none while it
  // runs. The status is collected once and then remembered.
  core::Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end of the child (blocking).
  core::Result<ExitStatus> wait();
  // Waits for the end of the child without holding a thread.
  core::Task<core::Result<ExitStatus>> async_wait();
  // True once the exit has been collected.
  bool exited() const noexcept;

  // Ends the child by force: SIGKILL to its containment, its process group
  // and the child itself. Nothing to do once the exit was collected.
  void kill() noexcept;

  // The containment given by SpawnOptions::before_exec, if any.
  Containment* containment() const noexcept;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Makes a write to a pipe without reader fail with EPIPE instead of ending
// the program. Process::spawn calls it; the program's entry may call it early.
void ignore_broken_pipe_signal() noexcept;

}  // namespace hq::platform
