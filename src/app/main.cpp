// The program's entry: logging first, then the run time, then the shared
// state, then the long-lived tasks. Without a desktop session the program
// keeps serving the API and the dashboard.

#include "ai/model_file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/data_dirs.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager/real_services.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "web/start.hpp"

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

hq::core::Task<void> web_server_task(std::shared_ptr<hq::server::AppState> state, hq::web::StartOptions options) {
  const auto result = co_await hq::web::start_web_server(std::move(state), std::move(options));
  if (!result) hq::log::get(hq::log::kRoot).error("embedded web server exited", {{"err", result.error().message}});
}

// Ends the process on SIGINT or SIGTERM (the desktop shell's quit does the same).
void wait_for_termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace

int main() {
  if (!hq::log::install(hq::log::options_from_environment())) {
    std::fprintf(stderr, "Unable to install global subscriber: a subscriber is already installed\n");
    return 101;
  }
  // Writes to a child that went away must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Termination signals are taken by wait_for_termination on the main thread;
  // threads made from here on inherit the mask.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  std::unique_ptr<hq::core::Runtime> runtime;
  try {
    runtime = std::make_unique<hq::core::Runtime>();
  } catch (const std::exception& error) {
    fatal("failed to start async runtime", error);
  }

  const auto data_dir = hq::platform::app_data_dir();
  hq::ai::set_data_dir(data_dir);
  // One set of managed Java runtimes for starts and creation alike.
  auto java_runtimes = std::make_shared<hq::server::download::JavaRuntimes>(data_dir, hq::server::download::Settings{});
  std::shared_ptr<hq::server::AppState> state;
  try {
    hq::server::AppStateOptions options;  // named: braced temporaries must not enter coroutines (g++ 12)
    options.services = hq::server::real_services(java_runtimes);
    state = runtime->block_on(hq::server::AppState::create(options));
  } catch (const std::exception& error) {
    fatal("failed to build the application state", error);
  }

  hq::web::StartOptions web_options;
  web_options.data_dir = data_dir;
  web_options.java_runtimes = java_runtimes;
  hq::core::spawn(runtime->executor(), web_server_task(state, web_options));
  // The discovery task (mDNS, cloud heartbeat) and the desktop window start here
  // once they exist.

  wait_for_termination();
  hq::server::unmap_ports_at_exit(runtime->executor(), *state->manager()->services().reachability,
                                  std::chrono::seconds(3));
  // Quitting ends every server process with the program (their groups are
  // killed by the keeper); no backup is taken.
  std::fflush(stdout);
  std::_Exit(0);
}
