#include "server/processes/console_input.hpp"

#include <utility>

namespace hq::server {
namespace {

core::Error not_running() { return core::Error("server is not running"); }

}  // namespace

bool is_stop_command(std::string_view command) noexcept {
  if (command.starts_with('/')) command.remove_prefix(1);
  if (!command.starts_with("stop")) return false;
  return command.size() == 4 || command[4] == ' ';
}

ConsoleInput::ConsoleInput(std::shared_ptr<platform::PipeWriter> pipe, std::chrono::milliseconds limit)
    : pipe_(std::move(pipe)), limit_(limit) {}

core::Task<ConsoleInput::Written> ConsoleInput::write_line(std::string command, Turn turn) {
  Written written;
  written.status = not_running();
  if (closed_ || !pipe_) co_return written;
  // A command in order holds its turn until its write has ended, so at most
  // one of them ever waits for the write lock: a first command queues right
  // behind the write under way.
  core::MutexGuard in_order;
  if (turn == Turn::in_order) {
    in_order = co_await turns_.lock();
    if (closed_) co_return written;
  }
  auto write = co_await writing_.lock();
  if (closed_) co_return written;
  std::string bytes;
  // A write cut off by its limit may have left half a line in the pipe: end
  // it first, so this command is not glued to it.
  if (pipe_->cut_off()) bytes += '\n';
  const bool stop = is_stop_command(command);
  bytes += command;
  bytes += '\n';
  core::Status status = co_await pipe_->write_all(std::move(bytes), limit_);
  if (status && stop) stop_written_ = true;
  written.status = std::move(status);
  written.not_read = pipe_->timed_out();
  co_return written;
}

}  // namespace hq::server
