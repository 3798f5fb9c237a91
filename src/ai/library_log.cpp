/*
 * Receives llama.cpp and ggml log callbacks, joins their pieces into whole lines, sends each
 * non-empty line to the AI logger at debug level and keeps the first error-level line. Callers
 * reset the error before a library call and read it with error_or afterwards. All state is
 * thread_local, so only lines logged on the caller's own thread are seen.
 */
#include "ai/library_log.hpp"

#include "core/log.hpp"

#include <ggml.h>
#include <llama.h>

#include <mutex>
#include <string_view>

namespace hq::ai::library_log {
namespace {

struct ThreadState {
  std::string line;          // text of the line being assembled
  ggml_log_level level = GGML_LOG_LEVEL_DEBUG;
  std::string first_error;
};

thread_local ThreadState state;

void emit_line(ThreadState& s) {
  std::string_view text = s.line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (!text.empty()) {
    // Only the first error since reset_error() is kept; later errors reach only the debug log.
    if (s.level == GGML_LOG_LEVEL_ERROR && s.first_error.empty()) s.first_error = text;
    const auto& logger = hq::log::get(hq::log::kAi);
    if (logger.enabled(hq::log::Level::debug)) logger.debug("llama.cpp", {{"line", text}});
  }
  s.line.clear();
}

void on_library_log(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  ThreadState& s = state;
  // A continuation adds to the line in progress; any other level starts a new one.
  if (level != GGML_LOG_LEVEL_CONT) {
    if (!s.line.empty()) emit_line(s);
    s.level = level;
  }
  s.line += text;
  // A piece ending in a newline closes the line at once; without one, the text waits for a
  // continuation or the next message.
  if (!s.line.empty() && s.line.back() == '\n') emit_line(s);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] { llama_log_set(on_library_log, nullptr); });
}

void reset_error() {
  state.first_error.clear();
}

std::string error_or(std::string fallback) {
  ThreadState& s = state;
  // A line still waiting for its newline is flushed first, so an error held in it can be returned.
  if (!s.line.empty()) emit_line(s);
  if (s.first_error.empty()) return fallback;
  return s.first_error;
}

}  // namespace hq::ai::library_log
