/*
 * Starts the program under /bin/sh, with the test defaults, then the caller's overrides, as its
 * environment. A short script unsets the inherited variables and appends the program's output to a
 * log file. The log's size at launch is kept, so wait_for_port reads only this run's part of a
 * file that earlier starts also wrote. The signals the test sends are recorded, so the destructor
 * can tell those ends from a crash. Every wait polls through eventually until its limit.
 */
#include "support/program_run.hpp"

#include "core/endpoints.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/program_log.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace hq::test {

namespace fs = std::filesystem;

struct ProgramRun::State {
  platform::Process process;
  fs::path log_file;
  std::uintmax_t log_start = 0;  // the log's size when this run started
  // Each number passed to signal(), which the destructor checks before it prints a crash log.
  std::vector<int> signals_sent;
};

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' to close the quoted span, add an escaped quote and reopen it:
  // it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `variables` with `name` set to `value`, in place of an earlier value.
void set_variable(std::vector<std::pair<std::string, std::string>>& variables, std::string name, std::string value) {
  // The first entry of that name takes the value, so a default is replaced in place instead of
  // appearing twice.
  const auto same = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
  if (same != variables.end()) {
    same->second = std::move(value);
  } else {
    variables.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

core::Result<ProgramRun> ProgramRun::launch(const fs::path& program, const ProgramFolders& folders,
                                            ProgramOptions options) {
  fs::create_directories(folders.home());
  const fs::path log_file = folders.root / options.log_name;
  std::error_code ec;
  // With the error-code overload, a log that does not exist yet sets ec instead of throwing.
  const auto log_size = fs::file_size(log_file, ec);

  std::vector<std::pair<std::string, std::string>> environment{
      {"HOME", folders.home().string()},
      {"XDG_DATA_HOME", folders.data_home().string()},
      {"XDG_CACHE_HOME", folders.cache_home().string()},
      {"XDG_CONFIG_HOME", folders.config_home().string()},
      {"HOLLOWQUILL_PORT", "0"},
      {"HOLLOWQUILL_LOG", "info,hollowquill=debug"},
      {"NO_COLOR", "1"},
      {"NO_PROXY", "127.0.0.1,localhost,::1"},
      {"HOLLOWQUILL_URL_OPENER", "/bin/true"},
  };
  // These are added before the caller's environment, so options.environment can still override any
  // of them.
  for (const char* name : core::Endpoints::variables()) environment.emplace_back(name, kNowhere);
  for (auto& [name, value] : options.environment) set_variable(environment, std::move(name), std::move(value));

  // The shell drops what the test's own environment would hand down, and
  // sends the program's output to the log.
  std::string script;
  for (const auto& name : options.unset) {
    const bool set = std::any_of(environment.begin(), environment.end(), [&](const auto& v) { return v.first == name; });
    // A name the environment sets is left alone, because unsetting it would drop the value just
    // given to the program.
    if (!set) script += (script.empty() ? "unset " : " ") + name;
  }
  if (!script.empty()) script += "; ";
  // exec replaces the shell, so the spawned process id is the program's own and signal() reaches
  // the program itself.
  script += "exec " + shell_quote(program.string());
  for (const auto& arg : options.args) script += " " + shell_quote(arg);
  // The >> appends, so earlier starts' lines stay; 2>&1 comes after it and sends stderr to the
  // same file.
  script += " >>" + shell_quote(log_file.string()) + " 2>&1";

  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.environment = std::move(environment);
  auto spawned = platform::Process::spawn(command);
  if (!spawned) return std::move(spawned).error();
  // A failed size read counts as an empty log, so the whole file counts as this run's.
  return ProgramRun(std::make_unique<State>(State{std::move(*spawned), log_file, ec ? 0 : log_size, {}}));
}

ProgramRun::ProgramRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramRun::ProgramRun(ProgramRun&&) noexcept = default;
ProgramRun& ProgramRun::operator=(ProgramRun&&) noexcept = default;

ProgramRun::~ProgramRun() {
  if (!state_) return;
  // Only an end that was collected and has no exit code, which is an end by a signal, is examined;
  // a running program gives nothing here.
  if (auto ended = state_->process.try_wait(); ended && ended->has_value() && !(*ended)->code) {
    const int number = (*ended)->signal;
    if (std::find(state_->signals_sent.begin(), state_->signals_sent.end(), number) == state_->signals_sent.end()) {
      std::fprintf(stderr, "the program ended on signal %d; its log:\n%s\n", number, log().c_str());
    }
  }
  // The process kills a program that still runs, and reaps it.
}

std::uint32_t ProgramRun::pid() const { return state_->process.pid(); }
const fs::path& ProgramRun::log_file() const { return state_->log_file; }
std::string ProgramRun::log() const { return read_text(state_->log_file); }

bool ProgramRun::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return log_has(text); }, limit);
}

std::optional<std::uint16_t> ProgramRun::wait_for_port(std::chrono::milliseconds limit) const {
  std::optional<std::uint16_t> port;
  eventually(
      [&] {
        const std::string text = log();
        // The offset is clamped to the text's size in case the file shrank, and a port logged by
        // an earlier start is never returned.
        port = listening_port(std::string_view(text).substr(std::min<std::size_t>(state_->log_start, text.size())));
        return port.has_value();
      },
      limit);
  return port;
}

bool ProgramRun::signal(int number) {
  if (state_->process.exited()) return false;  // its id may be another process's by now
  // The number is recorded before kill, so the destructor stays quiet about that signal even if
  // the send fails.
  state_->signals_sent.push_back(number);
  return ::kill(static_cast<pid_t>(state_->process.pid()), number) == 0;
}

std::optional<int> ProgramRun::wait_for_exit(std::chrono::milliseconds limit) {
  std::optional<int> status;
  eventually(
      [&] {
        auto ended = state_->process.try_wait();
        // An exit code is returned as it is; an end by SIGTERM (15) gives 128 + 15 = 143.
        if (ended && ended->has_value()) status = (*ended)->code ? *(*ended)->code : 128 + (*ended)->signal;
        return status.has_value();
      },
      limit);
  return status;
}

std::optional<int> ProgramRun::stop(int number, std::chrono::milliseconds limit) {
  (void)signal(number);
  return wait_for_exit(limit);
}

}  // namespace hq::test
