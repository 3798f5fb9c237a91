#pragma once
// Runs a helper program to its end within a time limit: the Java runtime's
// "-version" probe and the Forge installer. The child's output is read and
// dropped (so it never blocks on a full pipe), its input is closed, and a
// child that outlives the limit is killed with its process group.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <optional>

namespace hq::server::download {

struct RunOutcome {
  // How the child ended; none when it was killed at the time limit.
  std::optional<platform::ExitStatus> exit;

  bool timed_out() const noexcept { return !exit.has_value(); }
  bool success() const noexcept { return exit && exit->success(); }
};

// Fails only when the child cannot be started or waited for (the system's
// text).
core::Task<core::Result<RunOutcome>> run_to_end(platform::Command command, std::chrono::milliseconds limit);

}  // namespace hq::server::download
