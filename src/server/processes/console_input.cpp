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

ConsoleInput::ConsoleInput(std::shared_ptr<platform::PipeWriter> pipe, std::chrono::milliseconds limit,
                           std::shared_ptr<const std::atomic<bool>> stop_requested)
    : pipe_(std::move(pipe)), limit_(limit), stop_requested_(std::move(stop_requested)) {}

std::optional<core::Error> ConsoleInput::refusal(Turn turn) const {
  if (turn == Turn::in_order && stop_written_) return core::Error(std::string(kServerIsStopping));
  if (closed_ || !pipe_) return not_running();
  return std::nullopt;
}

core::Error ConsoleInput::failure(core::Status written, Turn turn) const {
  // A command that finds the process gone is told why, as the owner sees it;
  // the stop's own line keeps the system's words.
  if (turn == Turn::in_order && pipe_->broken()) {
    if (stop_requested_ && stop_requested_->load()) return core::Error(std::string(kServerIsStopping));
    return not_running();
  }
  return std::move(written).error();
}

core::Task<ConsoleInput::Written> ConsoleInput::write_line(std::string command, Turn turn) {
  Written written;
  if (auto refused = refusal(turn)) {
    written.status = std::move(*refused);
    co_return written;
  }
  // A command in order holds its turn until its write has ended, so at most
  // one of them ever waits for the write lock: a first command queues right
  // behind the write under way.
  core::MutexGuard in_order;
  if (turn == Turn::in_order) {
    in_order = co_await turns_.lock();
    if (auto refused = refusal(turn)) {
      written.status = std::move(*refused);
      co_return written;
    }
  }
  auto write = co_await writing_.lock();
  if (auto refused = refusal(turn)) {
    written.status = std::move(*refused);
    co_return written;
  }
  std::string bytes;
  // A write cut off by its limit may have left half a line in the pipe: end
  // it first, so this command is not glued to it.
  if (pipe_->cut_off()) bytes += '\n';
  const bool stop = is_stop_command(command);
  bytes += command;
  bytes += '\n';
  core::Status status = co_await pipe_->write_all(std::move(bytes), limit_);
  written.not_read = pipe_->timed_out();
  if (!status) {
    written.status = failure(std::move(status), turn);
    co_return written;
  }
  if (stop) stop_written_ = true;
  co_return written;
}

}  // namespace hq::server
