// The program's entry: logging first, then the desktop session's single
// instance (a second launch hands its link to the first and ends), the lock
// of the servers folder (a second running copy on the same folder ends
// before it reads or writes anything there), the run time, the shared state,
// the web server and discovery tasks, and last the desktop shell on the main
// thread. Without a display, or with --headless, the program serves the API
// and the dashboard without window and tray, and the desktop module (GTK,
// WebKit, the tray) is never loaded.
// Quitting (the tray, or SIGINT/SIGTERM) stops every server first.

#include "ai/model_file.hpp"
#include "app/app_context.hpp"
#include "app/dashboard_files.hpp"
#include "app/discovery.hpp"
#include "app/quit.hpp"
#include "app/shell.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/data_dirs.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager/real_services.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "web/server.hpp"
#include "web/start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr auto kConnectionsLimit = std::chrono::seconds(5);
// Quitting stops the servers within kQuitStopLimit; what follows it is bounded too.
constexpr auto kQuitOverLimit = hq::app::kQuitStopLimit + std::chrono::seconds(60);

[[noreturn]] void fatal(const char* what, const std::exception& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.what());
  std::fflush(stderr);
  std::_Exit(101);
}

struct Launch {
  bool headless = false;
  std::vector<std::string> args;  // for the desktop shell: a link, when given
};

Launch read_launch(int argc, char** argv) {
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--headless") {
      launch.headless = true;
    } else {
      launch.args.emplace_back(arg);
    }
  }
  return launch;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// SIGINT and SIGTERM reach whichever thread the kernel picks; the handler
// only writes a byte that the watching thread reads.
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(termination_pipe[1], &byte, 1);
  errno = saved;
}

// The first SIGINT or SIGTERM quits like the tray's quit entry; a second one
// ends the process at once, and so does a quit that is not over in time.
void watch_termination(std::function<void()> quit) {
  if (::pipe2(termination_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([quit = std::move(quit)] {
    unsigned char signal = 0;
    const auto next = [&] {
      while (::read(termination_pipe[0], &signal, 1) < 0 && errno == EINTR) {
      }
    };
    next();
    hq::log::get(hq::log::kRoot).info("quitting on a termination signal", {{"signal", static_cast<int>(signal)}});
    quit();
    pollfd second{termination_pipe[0], POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitOverLimit);
    if (::poll(&second, 1, static_cast<int>(limit.count())) == 0) {
      std::fprintf(stderr, "Hollowquill: quitting is taking too long, ending at once\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
    next();
    std::fprintf(stderr, "Hollowquill: second termination signal, ending at once\n");
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
}

hq::core::Task<void> web_server_task(std::shared_ptr<hq::server::AppState> state, hq::web::StartOptions options,
                                     std::function<void(std::string)> failed) {
  const auto result = co_await hq::web::start_web_server(std::move(state), std::move(options));
  if (!result) {
    hq::log::get(hq::log::kRoot).error("embedded web server exited", {{"err", result.error().message}});
    failed(result.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!hq::log::install(hq::log::options_from_environment())) {
    std::fprintf(stderr, "Unable to install global subscriber: a subscriber is already installed\n");
    return 101;
  }
  // Writes to a child that went away must fail with an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  const Launch launch = read_launch(argc, argv);
  const hq::app::AppContext context = hq::app::build_app_context(hq::app::embedded_dashboard());

  // The desktop session first: a second instance only hands over its link.
  std::unique_ptr<hq::app::DesktopShell> shell;
  if (!launch.headless && has_display()) {
    // GTK and WebKit come with the desktop module, loaded only here.
    auto loaded = hq::app::load_desktop_shell(context);
    if (loaded) shell = std::move(*loaded);
    if (!shell) {
      hq::log::get(hq::log::kRoot).warn("the desktop session is not usable", {{"err", loaded.error().message}});
    } else if (auto opened = shell->open(); !opened) {
      hq::log::get(hq::log::kRoot).warn("the desktop session is not usable", {{"err", opened.error().message}});
      shell.reset();
    } else if (shell->is_remote()) {
      const int status = shell->hand_over(launch.args);
      std::fflush(stdout);
      std::_Exit(status);
    }
  }

  // One running copy per servers folder, whatever the session: nothing in it
  // is read or written before its lock is held.
  const auto data_dir = hq::platform::app_data_dir();
  auto servers_lock = hq::server::ServersFolderLock::take(hq::platform::servers_dir(data_dir));
  if (!servers_lock) {
    std::fprintf(stderr, "%s\n", servers_lock.error().message.c_str());
    std::fflush(stderr);
    if (shell) shell->refuse_to_start(servers_lock.error().message);
    std::fflush(stdout);
    std::_Exit(101);
  }

  if (!shell) {
    hq::log::get(hq::log::kRoot).info("running without a window or tray icon; the dashboard is served to browsers");
  }

  std::unique_ptr<hq::core::Runtime> runtime;
  try {
    runtime = std::make_unique<hq::core::Runtime>();
  } catch (const std::exception& error) {
    fatal("failed to start async runtime", error);
  }

  hq::ai::set_data_dir(data_dir);
  // Under the servers folder's lock, so no other copy downloads the model now.
  hq::ai::remove_unfinished_downloads();
  // One set of managed Java runtimes for starts and creation alike.
  auto java_runtimes = std::make_shared<hq::server::download::JavaRuntimes>(data_dir, hq::server::download::Settings{});
  std::shared_ptr<hq::server::AppState> state;
  try {
    hq::server::AppStateOptions options;  // named: braced temporaries must not enter coroutines (g++ 12)
    options.services = hq::server::real_services(java_runtimes);
    options.data_dir = data_dir;
    options.servers_lock.emplace(std::move(*servers_lock));
    auto created = runtime->block_on(hq::server::AppState::create(std::move(options)));
    if (created) state = std::move(*created);
    else fatal("failed to build the application state", std::runtime_error(created.error().message));
  } catch (const std::exception& error) {
    fatal("failed to build the application state", error);
  }

  hq::app::DesktopShell* desktop = shell.get();
  auto control = std::make_shared<hq::web::ServerControl>();
  control->on_listening = [desktop](std::uint16_t port) {
    if (desktop) desktop->web_server_listening(port);
  };
  hq::web::StartOptions web_options;
  web_options.data_dir = data_dir;
  web_options.java_runtimes = java_runtimes;
  web_options.embedded_files = context.dashboard;
  web_options.control = control;
  const std::uint16_t port = hq::web::port_from_environment();
  auto web_failed = [desktop, port](std::string reason) {
    if (desktop) desktop->web_server_failed(std::move(reason), port);
  };
  hq::core::spawn(runtime->executor(), web_server_task(state, web_options, web_failed));
  hq::core::spawn(runtime->executor(), hq::app::run_discovery(hq::app::system_discovery(port), state));

  auto manager = state->manager();
  int status = 0;
  if (shell) {
    watch_termination([desktop] { desktop->request_quit(); });
    hq::app::ShellRun run;
    run.state = state;
    run.executor = runtime->executor();
    run.data_dir = data_dir;
    run.before_quit = [manager]() { return hq::app::stop_everything(manager); };
    status = shell->run(std::move(run), launch.args);
  } else {
    std::promise<void> quit;
    auto quitting = quit.get_future();
    watch_termination([&quit] { quit.set_value(); });
    quitting.wait();
    runtime->block_on(hq::app::stop_everything(manager));
  }

  // What port mappings are still held go now (bounded; no new ones after this).
  hq::server::unmap_ports_at_exit(runtime->executor(), *manager->services().reachability, std::chrono::seconds(3));

  // The web server's connections end before the run time stops.
  control->stop();
  if (!control->wait_closed(kConnectionsLimit)) {
    hq::log::get(hq::log::kRoot).warn("web connections still open when quitting");
  }
  runtime->shutdown();
  hq::log::get(hq::log::kRoot).info("Hollowquill has quit");
  std::fflush(stdout);
  std::_Exit(status);
}
