#pragma once
// Helpers of the desktop tests: a virtual display, the real program started
// with a temporary data folder and outside services pointed at a closed
// loopback port, a small HTTP client, the tray menu over D-Bus and the
// program's windows read back from the X server.

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::desktop_test {

using test::eventually;

// Xvfb on a free display number; stopped with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":<n>", empty when Xvfb could not start.
  const std::string& name() const noexcept { return name_; }

 private:
  std::optional<platform::Process> server_;
  std::string name_;
};

struct ProgramOptions {
  std::string display;  // empty: no DISPLAY at all
  std::vector<std::string> args;
  std::string port = "0";  // HOLLOWQUILL_PORT
};

// One run of the program; its output goes to a log file.
class Program : public test::ProgramRun {
 public:
  Program(const test::TempDir& home, ProgramOptions options, std::string log_name = "program.log");
  // Asks the program to quit, as a shutdown does (SIGTERM).
  void terminate();
};

// The data folder the programs of one test share.
std::filesystem::path data_folder(const test::TempDir& home);
// Registers a Java stand-in server (port 0, no backups) named `name`; its id.
std::string add_standin_server(const test::TempDir& home, const std::string& name);
std::filesystem::path server_folder(const test::TempDir& home, const std::string& id);
// The game server's own log (logs/latest.log).
std::string game_log(const test::TempDir& home, const std::string& id);
// Processes whose working folder is `folder`. A Java game server's is its
// performance-data folder (/tmp/hsperfdata_<user>) for a moment now and then
// while it starts, so a process that should be there is waited for.
std::vector<int> processes_in(const std::filesystem::path& folder);

struct Answer {
  int status = 0;
  std::string body;
};
Answer http(std::uint16_t port, const std::string& method, const std::string& target);

struct MenuItem {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
};
// The tray menu as the session bus shows it; none when not exported (yet).
std::optional<std::vector<MenuItem>> tray_menu();
std::vector<std::string> labels(const std::vector<MenuItem>& items);
// Activates the entry with this label; false when it is not there.
bool click_tray_entry(const std::string& label);
// Whether some connection owns the program's name on the session bus.
bool instance_on_bus();

struct WindowInfo {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool viewable = false;
};
// The program's main window (the biggest top-level window named "Hollowquill").
std::optional<WindowInfo> main_window(const std::string& display);
// Asks every top-level window titled `title` to close, as a window manager's
// close button does; false when there was none.
bool close_windows(const std::string& display, const std::string& title);
// Saves the screen as a PNG; the number of distinct colours in it.
std::size_t save_screenshot(const std::string& display, const std::filesystem::path& file);

}  // namespace hq::desktop_test
