#pragma once
// The standard input of one server process. Console commands are written one
// at a time in the order they come, each bounded by the write limit; a
// server's commands never wait for another server's. A stop's command goes
// ahead of every command still waiting (it waits only for the write under
// way), and closing the input fails the waiting commands at once.
//
// The game reads nothing after its "stop": once a stop line has been
// written, every command in order (the owner's and the program's own) is
// refused with "server is stopping", at once or when its turn comes, and is
// never written. The stop's own line (`Turn::first`) is never refused. What
// a stop line is depends on how the game reads its first word
// (`CommandWords`).

#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "platform/pipe_io.hpp"
#include "server/model/server_config.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server {

inline constexpr std::string_view kServerIsStopping = "server is stopping";

// How a game reads the first word of a console line. Vanilla, Fabric and
// Forge take it as it is written. Paper, as every Bukkit server, takes it in
// any case, knows each vanilla command also as "minecraft:NAME", and stops on
// "restart" too (which runs its restart script, when there is one, only once
// the game has stopped).
enum class CommandWords { as_written, bukkit };
CommandWords command_words(Loader loader) noexcept;

// Whether the game takes `word`, a command's first word, for the command
// `name` (lower case): as written, or for Bukkit in any case and as
// "minecraft:NAME" too.
bool reads_as(std::string_view word, std::string_view name, CommandWords words) noexcept;

// True when `command`'s first word, after one optional "/", is "stop" as the
// game reads it (`words`).
bool is_stop_command(std::string_view command, CommandWords words = CommandWords::as_written) noexcept;

class ConsoleInput {
 public:
  enum class Turn { in_order, first };

  struct Written {
    core::Status status;
    // The process took none or only part of the line within the limit.
    bool not_read = false;
  };

  // `stop_requested`, when given, is the run's stop-requested flag: a
  // command whose write finds the process gone says "server is stopping"
  // once a stop of the run was asked for, else "server is not running".
  // `words` is how the game reads a line's first word.
  ConsoleInput(std::shared_ptr<platform::PipeWriter> pipe, std::chrono::milliseconds limit,
               std::shared_ptr<const std::atomic<bool>> stop_requested = nullptr,
               CommandWords words = CommandWords::as_written);

  // Writes `command` and a line feed.
  core::Task<Written> write_line(std::string command, Turn turn = Turn::in_order);

  // From now on every waiting and every later command fails with "server is
  // not running" without being written.
  void close() noexcept { closed_ = true; }
  bool closed() const noexcept { return closed_; }
  // A line whose first word (after one optional "/") is "stop" has been
  // written: the game reads nothing after it.
  bool stop_written() const noexcept { return stop_written_; }

 private:
  // Why a command in order is not written now; none when it may be.
  std::optional<core::Error> refusal(Turn turn) const;
  // The sentence of a failed write.
  core::Error failure(core::Status written, Turn turn) const;

  std::shared_ptr<platform::PipeWriter> pipe_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<const std::atomic<bool>> stop_requested_;
  CommandWords words_;
  core::Mutex turns_;    // the commands waiting in order
  core::Mutex writing_;  // the one write under way
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_written_{false};
};

}  // namespace hq::server
