#pragma once
// The desktop side: one application instance per session (a second launch
// hands its link to the first over the session bus and ends), the window,
// the tray with its menu kept current from the status channel, links of the
// program's scheme, and quitting.
//
// The shell lives until the process ends; its tasks on the run time hold a
// plain pointer to it.

#include "app/app_context.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hq::server {
class AppState;
}

namespace hq::app {

struct ShellRun {
  std::shared_ptr<server::AppState> state;
  // The run time's: the tray's tasks and the quit work run there.
  core::Executor executor;
  // Web storage and the tray icon's file live below it; none: defaults.
  std::optional<std::filesystem::path> data_dir;
  // Runs on the run time once the user quits; the event loop ends after it.
  std::function<core::Task<void>()> before_quit;
};

class DesktopShell {
 public:
  explicit DesktopShell(const AppContext& context);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the display and registers the instance on the session bus; fails
  // with the reason when there is no usable display.
  core::Status open();
  // Another instance of this session runs already.
  bool is_remote() const;
  // For a remote instance: hands it the launch arguments (the link) and
  // gives the exit status.
  int hand_over(const std::vector<std::string>& args);
  // The event loop of the first instance until the user quits; the exit
  // status. `args` are the launch arguments (a link opens its page).
  int run(ShellRun run, const std::vector<std::string>& args);

  // From any thread.
  void web_server_listening(std::uint16_t port);
  void web_server_failed(std::string reason, std::uint16_t port);
  void request_quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hq::app
