/*
 * Adds and removes host firewall rules by running ufw or firewall-cmd as child processes from
 * coroutines. On every call, HostFirewall probes which firewall is active, then hands the rule to
 * a UfwFirewall or FirewalldFirewall built for that one call. Each run goes through run_program,
 * which drains both output pipes, waits for the exit and kills the program when the time limit
 * comes first; run_checked turns a run into a status. A ufw removal lists the numbered rules,
 * picks those whose comment equals the rule name through ufw_rule_numbers, and deletes them
 * highest first.
 */
#include "platform/firewall.hpp"

#include "core/log.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace hq::platform {
namespace {

namespace asio = boost::asio;

const log::Logger& logger() { return log::get(log::kRoot); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "25565/tcp"
std::string port_spec(const FirewallRule& rule) { return std::to_string(rule.port) + "/" + lower(rule.protocol); }

// Strips spaces, tabs and line ends from both sides; an all-blank or empty text gives an empty
// view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Only an absolute path that access() reports executable for the current user counts.
bool executable(const std::filesystem::path& program) {
  return program.is_absolute() && ::access(program.c_str(), X_OK) == 0;
}

struct ProgramOutcome {
  std::optional<ExitStatus> exit;  // none when cut off at the time limit
  std::vector<std::string> output;  // standard output, line by line

  bool success() const noexcept { return exit && exit->success(); }
};

// Reads lines until the stream ends; a null `lines` reads them and throws them away, which still
// keeps the pipe drained.
core::Task<void> collect(LineReader& reader, std::vector<std::string>* lines) {
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line) co_return;
    if (lines != nullptr) lines->push_back(std::move(*line));
  }
}

core::Task<core::Result<ExitStatus>> run_to_exit(Process& process, LineReader& out, LineReader& err,
                                                 std::vector<std::string>& lines) {
  using namespace asio::experimental::awaitable_operators;
  // Named before they are combined (g++ 12, see docs/working-together.md).
  auto read_out = collect(out, &lines);
  auto read_err = collect(err, nullptr);
  // Both streams must reach their end before the exit is awaited, so a program writing a lot to
  // either pipe is not left blocked on a full one.
  co_await (std::move(read_out) && std::move(read_err));
  co_return co_await process.async_wait();
}

core::Task<core::Result<ProgramOutcome>> run_program(std::filesystem::path program, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.environment = {{"LC_ALL", "C"}};  // the status lines are read in English
  auto spawned = Process::spawn(command);
  if (!spawned) co_return core::Error(command.program.filename().string() + " could not be started");
  Process process = std::move(spawned).value();
  const auto executor = co_await asio::this_coro::executor;
  { auto input = process.take_stdin(); }  // the firewall programs read nothing
  LineReader out(executor, process.take_stdout());
  LineReader err(executor, process.take_stderr());

  ProgramOutcome outcome;
  asio::steady_timer timer(executor, limit);
  auto finished = run_to_exit(process, out, err, outcome.output);
  auto expired = timer.async_wait(asio::use_awaitable);
  // The || operator finishes on whichever comes first and cancels the other; index 0 is the
  // program's exit, index 1 the timer.
  auto first = co_await (std::move(finished) || std::move(expired));
  if (first.index() == 1) {
    // On timeout the program is killed and reaped. The outcome goes back with no exit but with the
    // lines read so far, which run_checked reports as not finished in time.
    process.kill();
    (void)co_await process.async_wait();
    co_return outcome;
  }
  auto& exit = std::get<0>(first);
  // A failed wait is an error, distinct from a timeout, which gives an outcome without an exit.
  if (!exit) co_return core::Error(command.program.filename().string() + " could not be waited for");
  outcome.exit = *exit;
  co_return outcome;
}

// One run that must succeed.
core::Task<core::Status> run_checked(std::filesystem::path program, std::vector<std::string> args,
                                     std::chrono::milliseconds limit) {
  const std::string name = program.filename().string();
  auto ran = co_await run_program(std::move(program), std::move(args), limit);
  if (!ran) co_return ran.error();
  if (!ran->exit) co_return core::Error(name + " did not finish in time and was stopped");
  // Any unsuccessful exit, whatever its code, reads as a refusal.
  if (!ran->exit->success()) co_return core::Error(name + " refused the change");
  co_return core::success();
}

// A firewall driven by one program.
class ProgramFirewall : public Firewall {
 public:
  ProgramFirewall(std::filesystem::path program, std::chrono::milliseconds limit)
      : program_(std::move(program)), limit_(limit) {}

 protected:
  std::filesystem::path program_;
  std::chrono::milliseconds limit_;
};

class UfwFirewall final : public ProgramFirewall {
 public:
  using ProgramFirewall::ProgramFirewall;

  core::Task<core::Status> add_rule(FirewallRule rule) override {
    co_return co_await run_checked(program_, firewall_args::ufw_allow(rule), limit_);
  }

  core::Task<core::Status> remove_rule(FirewallRule rule) override {
    auto listed = co_await run_program(program_, firewall_args::ufw_status_numbered(), limit_);
    if (!listed) co_return listed.error();
    // A failed listing deletes nothing; when no rule carries the name, the loop is empty and
    // removal succeeds.
    if (!listed->success()) co_return core::Error("ufw could not list its rules");
    // Highest number first: deleting a rule renumbers the ones after it.
    const std::vector<unsigned> numbers = ufw_rule_numbers(listed->output, rule.name);
    for (const unsigned number : numbers) {
      // The first refused deletion stops the loop and leaves the rules with lower numbers in
      // place.
      if (auto deleted = co_await run_checked(program_, firewall_args::ufw_delete(number), limit_); !deleted) {
        co_return deleted;
      }
    }
    co_return core::success();
  }
};

class FirewalldFirewall final : public ProgramFirewall {
 public:
  using ProgramFirewall::ProgramFirewall;

  core::Task<core::Status> add_rule(FirewallRule rule) override {
    co_return co_await run_checked(program_, firewall_args::firewalld_add(rule), limit_);
  }
  core::Task<core::Status> remove_rule(FirewallRule rule) override {
    co_return co_await run_checked(program_, firewall_args::firewalld_remove(rule), limit_);
  }
};

// Picks the active firewall at each call.
class HostFirewall final : public Firewall {
 public:
  explicit HostFirewall(FirewallSettings settings) : settings_(std::move(settings)) {}

  core::Task<core::Status> add_rule(FirewallRule rule) override {
    // No active firewall counts as success: there is nothing to open or close.
    auto active = co_await find_active();
    if (!active) co_return core::success();
    co_return co_await active->add_rule(std::move(rule));
  }
  core::Task<core::Status> remove_rule(FirewallRule rule) override {
    auto active = co_await find_active();
    if (!active) co_return core::success();
    co_return co_await active->remove_rule(std::move(rule));
  }

 private:
  core::Task<std::unique_ptr<Firewall>> find_active() {
    // ufw wins when it is executable and the first line of `ufw status`, trimmed, is exactly
    // "Status: active"; an installed but inactive ufw falls through to firewalld.
    if (executable(settings_.ufw)) {
      auto status = co_await run_program(settings_.ufw, firewall_args::ufw_status(), settings_.time_limit);
      if (status && status->success() && !status->output.empty() &&
          trim(status->output.front()) == "Status: active") {
        co_return std::make_unique<UfwFirewall>(settings_.ufw, settings_.time_limit);
      }
    }
    if (executable(settings_.firewall_cmd)) {
      auto state = co_await run_program(settings_.firewall_cmd, firewall_args::firewalld_state(), settings_.time_limit);
      // The exit status alone decides; the output lines are not looked at.
      if (state && state->success()) {
        co_return std::make_unique<FirewalldFirewall>(settings_.firewall_cmd, settings_.time_limit);
      }
    }
    // exchange lets only the first call that finds nothing log the line, for the life of this
    // HostFirewall.
    if (!said_none_.exchange(true)) {
      logger().debug("no active host firewall (ufw or firewalld): no firewall rules to add");
    }
    co_return nullptr;
  }

  FirewallSettings settings_;
  std::atomic<bool> said_none_{false};
};

// Overrides `target` only with a non-empty absolute value; anything else keeps the default path.
void path_from(const char* variable, std::filesystem::path& target) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return;
  std::filesystem::path given(value);
  if (given.is_absolute()) target = std::move(given);
}

}  // namespace

FirewallSettings FirewallSettings::from_environment() {
  FirewallSettings settings;
  path_from("HOLLOWQUILL_UFW", settings.ufw);
  path_from("HOLLOWQUILL_FIREWALL_CMD", settings.firewall_cmd);
  return settings;
}

std::shared_ptr<Firewall> host_firewall(FirewallSettings settings) {
  return std::make_shared<HostFirewall>(std::move(settings));
}

namespace firewall_args {
std::vector<std::string> ufw_status() { return {"status"}; }
std::vector<std::string> ufw_status_numbered() { return {"status", "numbered"}; }
std::vector<std::string> ufw_allow(const FirewallRule& rule) { return {"allow", port_spec(rule), "comment", rule.name}; }
// --force makes ufw delete without asking for a confirmation it could not get here.
std::vector<std::string> ufw_delete(unsigned number) { return {"--force", "delete", std::to_string(number)}; }
std::vector<std::string> firewalld_state() { return {"--state"}; }
// For port 25565 and protocol "TCP" this gives "--add-port=25565/tcp", a runtime change without
// --permanent.
std::vector<std::string> firewalld_add(const FirewallRule& rule) { return {"--add-port=" + port_spec(rule)}; }
std::vector<std::string> firewalld_remove(const FirewallRule& rule) { return {"--remove-port=" + port_spec(rule)}; }
}  // namespace firewall_args

std::vector<unsigned> ufw_rule_numbers(const std::vector<std::string>& status_lines, const std::string& name) {
  std::vector<unsigned> numbers;
  for (const std::string& text : status_lines) {
    const std::string_view line = trim(text);
    // Only lines that start with '[' after trimming are rules; headers and blank lines are
    // skipped.
    if (!line.starts_with('[')) continue;
    const auto close = line.find(']');
    const auto comment = line.find(" # ");
    if (close == std::string_view::npos || comment == std::string_view::npos) continue;
    // The name is everything after the first " # ", trimmed, and must equal `name` exactly. For "[
    // 3] 25565/tcp ALLOW IN Anywhere # my server" and the name "my server", the digits are " 3",
    // trimmed to "3", giving 3.
    if (trim(line.substr(comment + 3)) != name) continue;
    const std::string_view digits = trim(line.substr(1, close - 1));
    unsigned number = 0;
    bool valid = !digits.empty();
    for (const char c : digits) {
      // Stops at a non-digit, and at a number already above 100000 before the next digit, so the
      // unsigned value cannot overflow; such lines are skipped.
      if (c < '0' || c > '9' || number > 100000) {
        valid = false;
        break;
      }
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero and empty brackets are dropped.
    if (valid && number > 0) numbers.push_back(number);
  }
  // Sorting through reverse iterators gives descending order: 2, 7, 4 becomes 7, 4, 2.
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

}  // namespace hq::platform
