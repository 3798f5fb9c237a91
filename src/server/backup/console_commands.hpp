#pragma once
// What a backup run needs of a running server's console. The server manager
// implements it over the server's standard input and console channel.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace hq::server::backup {

struct ConsoleRead {
  enum class Outcome { line, timed_out, closed, lagged };
  Outcome outcome = Outcome::timed_out;
  std::string text;  // the line, for Outcome::line
};

// A receiver of console lines printed after it was made.
class ConsoleSubscription {
 public:
  virtual ~ConsoleSubscription() = default;
  // The next line, or why there is none within `timeout`.
  virtual core::Task<ConsoleRead> next_line(std::chrono::milliseconds timeout) = 0;
};

class ConsoleCommands {
 public:
  virtual ~ConsoleCommands() = default;
  // Writes one console line; "server is not running" when the process is gone.
  virtual core::Task<core::Status> send_command(std::string line) = 0;
  // None when the process is gone.
  virtual std::unique_ptr<ConsoleSubscription> subscribe_console() = 0;
};

}  // namespace hq::server::backup
