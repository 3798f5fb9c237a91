#include "server/processes/console_input.hpp"

#include <algorithm>
#include <utility>

namespace hq::server {
namespace {

core::Error not_running() { return core::Error("server is not running"); }

// Bukkit lower-cases the word (in English) before it looks the command up.
bool lower_cased_is(std::string_view word, std::string_view lower) noexcept {
  return std::equal(word.begin(), word.end(), lower.begin(), lower.end(), [](char given, char wanted) {
    return (given >= 'A' && given <= 'Z' ? static_cast<char>(given - 'A' + 'a') : given) == wanted;
  });
}

}  // namespace

CommandWords command_words(Loader loader) noexcept {
  return loader == Loader::paper ? CommandWords::bukkit : CommandWords::as_written;
}

bool reads_as(std::string_view word, std::string_view name, CommandWords words) noexcept {
  if (words == CommandWords::as_written) return word == name;
  constexpr std::string_view kVanilla = "minecraft:";
  if (lower_cased_is(word, name)) return true;
  return word.size() == kVanilla.size() + name.size() && lower_cased_is(word.substr(0, kVanilla.size()), kVanilla) &&
         lower_cased_is(word.substr(kVanilla.size()), name);
}

bool is_stop_command(std::string_view command, CommandWords words) noexcept {
  if (command.starts_with('/')) command.remove_prefix(1);
  const std::string_view word = command.substr(0, command.find(' '));
  if (words == CommandWords::as_written) return word == "stop";
  auto is = [word](std::string_view lower) { return lower_cased_is(word, lower); };
  return is("stop") || is("minecraft:stop") || is("restart") || is("spigot:restart");
}

ConsoleInput::ConsoleInput(std::shared_ptr<platform::PipeWriter> pipe, std::chrono::milliseconds limit,
                           std::shared_ptr<const std::atomic<bool>> stop_requested, CommandWords words)
    : pipe_(std::move(pipe)), limit_(limit), stop_requested_(std::move(stop_requested)), words_(words) {}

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
  const bool stop = is_stop_command(command, words_);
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
