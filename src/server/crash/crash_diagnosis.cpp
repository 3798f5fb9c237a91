#include "server/crash/crash_diagnosis.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"

namespace hq::server::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReportCharacters = 4000;
constexpr std::size_t kLatestLogLines = 120;

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;  // continuation byte
    if (seen == count) {
      text.resize(i);
      break;
    }
    ++seen;
  }
  return text;
}

bool has_txt_extension(const fs::path& name) {
  const auto text = name.string();
  const auto dot = text.rfind('.');
  return dot != std::string::npos && dot != 0 && text.substr(dot + 1) == "txt";
}

// File times come from a coarser clock than the run's start and some file
// systems keep whole seconds only: a report counts as older than the run only
// when it is older by more than this. An earlier run's report is older by far
// more (a restart after a crash waits longer than this).
constexpr auto kFileTimeSlack = std::chrono::seconds(2);

// The newest report, leaving out those written before `run_started` (an
// earlier run's crash).
std::optional<fs::path> newest_crash_report(const fs::path& server_dir,
                                            std::optional<std::chrono::system_clock::time_point> run_started) {
  std::error_code ec;
  fs::directory_iterator it(server_dir / "crash-reports", ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> chosen;
  fs::file_time_type chosen_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!has_txt_extension(entry.path().filename())) continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(entry.path(), time_ec);
    if (time_ec) continue;
    if (run_started && std::chrono::file_clock::to_sys(time) < *run_started - kFileTimeSlack) {
      continue;
    }
    if (!chosen || time > chosen_time) {
      chosen = entry.path();
      chosen_time = time;
    }
  }
  return chosen;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string_view trim_leading_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The frame of a stack-trace line, from its "at " on: the line alone
// ("\tat a.B.c(B.java:1) ~[coolmod-2.0.jar:?]") or behind a log prefix
// ("[12:00:00 WARN]: \tat ..."). None for any other line.
std::optional<std::string_view> stack_frame(std::string_view line) {
  auto rest = trim_leading_blanks(line);
  if (rest.starts_with('[')) {
    const auto prefix_end = rest.find("]: ");
    if (prefix_end == std::string_view::npos) return std::nullopt;
    rest = trim_leading_blanks(rest.substr(prefix_end + 3));
  }
  if (!rest.starts_with("at ")) return std::nullopt;
  return rest;
}

// A file name alone: something before ".jar", and no blank, bracket or colon.
bool plain_jar_name(std::string_view name) {
  return name.size() > 4 && name.find_first_of(" \t[]():") == std::string_view::npos;
}

// The jar named by the first stack frame that names a plugin or mod: the
// text from the first "[" of the frame to the first ".jar" after it, reduced
// to its last path part. Frames of the game's own jar and unknown sources
// ("?") are passed over, and so is a name that is not a plain file name.
std::optional<std::string_view> named_jar(std::string_view excerpt) {
  for (const auto line : log_lines(excerpt)) {
    const auto frame = stack_frame(line);
    if (!frame) continue;
    const auto open = frame->find('[');
    if (open == std::string_view::npos) continue;
    const auto jar = frame->find(".jar", open);
    if (jar == std::string_view::npos) continue;
    auto text = frame->substr(open + 1, jar + 4 - open - 1);
    if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    if (text.starts_with("minecraft-server") || text.starts_with('?')) continue;
    if (!plain_jar_name(text)) continue;
    return text;
  }
  return std::nullopt;
}

std::string signal_cause(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  const auto name = abbrev ? fmt::format("SIG{}", abbrev) : std::string("an unknown signal");
  if (signal == SIGKILL)
    return fmt::format(
        "Killed by the system (signal {}, {}) — most often because the server went over its memory limit. Try "
        "raising the RAM allocation or check for a memory-leaking plugin/mod.",
        signal, name);
  return fmt::format("The process was ended by signal {} ({}) — see the log excerpt for details.", signal, name);
}

}  // namespace

std::vector<std::string_view> log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string read_excerpt_now(const fs::path& server_dir,
                             std::optional<std::chrono::system_clock::time_point> run_started) {
  if (const auto report = newest_crash_report(server_dir, run_started)) {
    if (auto text = read_utf8_file(*report)) return first_characters(std::move(*text), kReportCharacters);
  }
  if (const auto log = read_utf8_file(server_dir / "logs" / "latest.log")) {
    const auto lines = log_lines(*log);
    const auto first = lines.size() > kLatestLogLines ? lines.end() - static_cast<std::ptrdiff_t>(kLatestLogLines)
                                                      : lines.begin();
    return fmt::format("{}", fmt::join(first, lines.end(), "\n"));
  }
  return std::string(kNoLogOutput);
}

namespace {
core::Task<std::string> read_excerpt_on_pool(fs::path server_dir,
                                            std::optional<std::chrono::system_clock::time_point> run_started) {
  auto work = [dir = std::move(server_dir), run_started] { return read_excerpt_now(dir, run_started); };
  co_return co_await core::spawn_blocking(work);
}
}  // namespace

// A plain function in front of the coroutine (g++ 12 destroys a temporary
// handed by value into a coroutine twice).
core::Task<std::string> read_excerpt(fs::path server_dir,
                                     std::optional<std::chrono::system_clock::time_point> run_started) {
  return read_excerpt_on_pool(std::move(server_dir), run_started);
}

std::string probable_cause(std::string_view excerpt, const ExitInfo& exit) {
  const auto lower = lower_ascii(excerpt);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("outofmemoryerror"))
    return "Out of Memory — the server ran out of allocated RAM. Try raising the RAM allocation or check for a "
           "memory-leaking plugin/mod.";
  if (has("watchdog"))
    return "Watchdog killed the process — the main thread froze, usually from an infinite loop or extreme lag in a "
           "mod/plugin.";
  if (has("address already in use") || has("bindexception"))
    return "Port already in use — another process (maybe a previous instance of this server) is already bound to "
           "this port.";
  if (const auto jar = named_jar(excerpt))
    return fmt::format(
        "A plugin/mod ({}) likely threw an unhandled exception — see the log excerpt for the stack trace.", *jar);
  if (has("exception in server tick loop"))
    return "An unhandled exception crashed the main server tick loop — see the log excerpt for the stack trace.";
  if (exit.signal) return signal_cause(*exit.signal);
  if (exit.exit_code && *exit.exit_code != 0)
    return fmt::format("The process exited with a non-zero code ({}) — see the log excerpt for details.",
                       *exit.exit_code);
  return "Unknown cause — the process exited unexpectedly. Check the detailed log for more.";
}

}  // namespace hq::server::crash
