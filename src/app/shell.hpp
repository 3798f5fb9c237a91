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

// The desktop shell itself is built as a module of its own (GTK, WebKit and
// the tray library are loaded only with it): `load_desktop_shell` opens it.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Opens the display and registers the instance on the session bus; fails
  // with the reason when there is no usable display.
  virtual core::Status open() = 0;
  // Another instance of this session runs already.
  virtual bool is_remote() const = 0;
  // For a remote instance: hands it the launch arguments (the link) and
  // gives the exit status.
  virtual int hand_over(const std::vector<std::string>& args) = 0;
  // The event loop of the first instance until the user quits; the exit
  // status. `args` are the launch arguments (a link opens its page).
  virtual int run(ShellRun run, const std::vector<std::string>& args) = 0;
  // For the first instance that cannot start after all: shows `sentence` in
  // a message dialog and returns once the user has closed it. No window and
  // no tray are made, then or later.
  virtual void refuse_to_start(const std::string& sentence) = 0;

  // From any thread.
  virtual void web_server_listening(std::uint16_t port) = 0;
  virtual void web_server_failed(std::string reason, std::uint16_t port) = 0;
  virtual void request_quit() = 0;
};

// Where the module is: HQ_DESKTOP_MODULE (a path relative to the folder of
// the running program, set by the build) below that folder.
std::filesystem::path desktop_module_path();

// Opens the desktop module and makes its shell on `context`, which must
// outlive it. The module stays loaded until the process ends. Fails with
// the reason when the module is missing or does not fit this program.
core::Result<std::unique_ptr<DesktopShell>> load_desktop_shell(const AppContext& context);

// The module's one exported function (extern "C", named by
// kDesktopShellEntry, which changes with this interface): a new shell.
using DesktopShellEntry = DesktopShell* (*)(const AppContext* context);
inline constexpr const char* kDesktopShellEntry = "hollowquill_desktop_shell_v2";

}  // namespace hq::app
