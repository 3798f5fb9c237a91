#pragma once
// What a crashed server left behind and what probably went wrong: the log
// excerpt (newest crash report, else the tail of logs/latest.log) and the
// probable cause guessed from it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"

namespace hq::server::crash {

inline constexpr std::string_view kNoLogOutput = "No log output was captured before the process exited.";

// How the process ended. On Linux a process ended by a signal has no exit
// code; `signal` then names the signal (SIGKILL for an out-of-memory kill).
struct ExitInfo {
  std::optional<std::int32_t> exit_code;
  std::optional<int> signal;
};

// The lines of a text: a line ends at a line feed (a carriage return before it
// goes too); a last line without line feed counts, a final line feed adds no
// empty line.
std::vector<std::string_view> log_lines(std::string_view text);

// The excerpt of a server folder, read in the calling thread:
//   1. the first 4000 characters of the newest "*.txt" in crash-reports
//      (latest modification time; the first listed wins a tie), when the
//      first 64 KiB of it are valid UTF-8 (a character cut in two at that
//      limit left out); a report modified more than 2 seconds before the run
//      started (`run_started`, when known) belongs to an earlier run and is
//      not considered;
//   2. else the last 120 lines of the last 256 KiB of logs/latest.log (from
//      the first whole line of those), joined by line feeds;
//   3. else kNoLogOutput.
// Only regular files are read, each folder on the way and the file opened
// without following a link and without waiting on a FIFO.
std::string read_excerpt_now(const std::filesystem::path& server_dir,
                             std::optional<std::chrono::system_clock::time_point> run_started = std::nullopt);

// read_excerpt_now on the blocking pool.
core::Task<std::string> read_excerpt(std::filesystem::path server_dir,
                                     std::optional<std::chrono::system_clock::time_point> run_started = std::nullopt);

// The probable cause: out of memory, watchdog, port in use, a plugin or mod
// jar named in a stack-trace line (by its plain file name), an exception in
// the tick loop, the signal that ended the process, a non-zero exit code, or
// unknown, in that order.
std::string probable_cause(std::string_view excerpt, const ExitInfo& exit);

}  // namespace hq::server::crash
