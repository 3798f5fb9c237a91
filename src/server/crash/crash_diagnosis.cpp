#include "server/crash/crash_diagnosis.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/bounded_read.hpp"
#include "platform/utf8.hpp"

namespace hq::server::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReportCharacters = 4000;
constexpr std::size_t kLatestLogLines = 120;
// What is read of a crash report (from its start) and of the latest log (from
// its end): a game server can make either as large as the disk.
constexpr std::size_t kReportReadLimit = std::size_t{64} << 10;
constexpr std::size_t kLogReadLimit = std::size_t{256} << 10;

// The text of the report `name` in the open folder, when it is valid UTF-8;
// a character that the read limit cut in two is left out, not taken for
// invalid text.
std::optional<std::string> report_text(int folder_fd, const std::string& name) {
  auto read = platform::read_head_at(folder_fd, name, kReportReadLimit);
  if (!read.ok()) return std::nullopt;
  if (!read.reached_end) read.bytes.resize(platform::without_cut_character(read.bytes));
  if (!platform::is_valid_utf8(read.bytes)) return std::nullopt;
  return std::move(read.bytes);
}

// The end of logs/latest.log, from its first whole line on, when it is valid
// UTF-8.
std::optional<std::string> latest_log_tail(const fs::path& server_dir) {
  auto read = platform::read_tail(server_dir, fs::path("logs") / "latest.log", kLogReadLimit);
  if (!read.ok()) return std::nullopt;
  std::string_view text = read.bytes;
  if (read.offset > 0) {
    // The read began inside a line: that piece is not a line of the log.
    const auto feed = text.find('\n');
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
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

bool has_txt_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "txt";
}

// File times come from a coarser clock than the run's start and some file
// systems keep whole seconds only: a report counts as older than the run only
// when it is older by more than this. An earlier run's report is older by far
// more (a restart after a crash waits longer than this).
constexpr auto kFileTimeSlack = std::chrono::seconds(2);

// The text of the newest report, leaving out those written before
// `run_started` (an earlier run's crash). Only regular files lying in the
// folder itself count: a link (to a file outside the server folder, say), a
// FIFO or a device is passed over, and so is a crash-reports that is a link.
std::optional<std::string> newest_crash_report(const fs::path& server_dir,
                                               std::optional<std::chrono::system_clock::time_point> run_started) {
  const auto folder = platform::open_folder_beneath(server_dir, "crash-reports");
  if (!folder.ok()) return std::nullopt;
  std::optional<platform::FolderEntry> chosen;
  platform::for_each_entry(folder.fd.get(), [&](platform::FolderEntry& entry) {
    if (!entry.regular || !has_txt_extension(entry.name)) return;
    if (run_started && entry.modified < *run_started - kFileTimeSlack) return;
    if (!chosen || entry.modified > chosen->modified) chosen = std::move(entry);
  });
  if (!chosen) return std::nullopt;
  return report_text(folder.fd.get(), chosen->name);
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
  if (auto report = newest_crash_report(server_dir, run_started)) {
    return first_characters(std::move(*report), kReportCharacters);
  }
  if (const auto log = latest_log_tail(server_dir)) {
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
