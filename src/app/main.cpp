// The program's entry: logging first, then the run time, then the services.

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

[[noreturn]] void fatal(const char* what, const std::exception& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.what());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main() {
  if (!hq::log::install(hq::log::options_from_environment())) {
    std::fprintf(stderr, "Unable to install global subscriber: a subscriber is already installed\n");
    return 101;
  }
  // Writes to a child that went away must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<hq::core::Runtime> runtime;
  try {
    runtime = std::make_unique<hq::core::Runtime>();
  } catch (const std::exception& error) {
    fatal("failed to start async runtime", error);
  }

  const auto& log = hq::log::get(hq::log::kRoot);
  log.info("Hollowquill started", {{"workers", runtime->worker_count()}});
  runtime->shutdown();
  return 0;
}
