#pragma once
// The real program (HQ_PROGRAM of the suite) started by a test: its home and
// XDG folders below one temporary folder, its output appended to a log file
// there, the dashboard on a port the system picks, and every outside service
// pointed at a loopback port nobody listens on.
//
//   hq::test::TempDir temp;
//   hq::test::ProgramFolders folders(temp.path());
//   auto started = hq::test::ProgramRun::launch(HQ_PROGRAM, folders, {.environment = {{"SUPABASE_URL", url}}});
//   ASSERT_TRUE(started) << started.error().message;
//   const auto port = started->wait_for_port(std::chrono::seconds(60));
//   ...
//   EXPECT_EQ(started->stop(SIGTERM, std::chrono::seconds(60)), std::optional<int>(0)) << started->log();

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hq::test {

// Where a started program keeps its files: all below `root`.
struct ProgramFolders {
  explicit ProgramFolders(std::filesystem::path root_folder) : root(std::move(root_folder)) {}

  std::filesystem::path home() const { return root / "home"; }
  std::filesystem::path data_home() const { return root / "data"; }  // XDG_DATA_HOME
  std::filesystem::path cache_home() const { return root / "cache"; }
  std::filesystem::path config_home() const { return root / "config"; }
  // The program's own data folder (its registry, servers, settings).
  std::filesystem::path data() const { return data_home() / "hollowquill"; }

  std::filesystem::path root;
};

// Where every outside service's base address points: a port nobody listens on.
inline constexpr const char* kNowhere = "http://127.0.0.1:9";

struct ProgramOptions {
  std::vector<std::string> args = {"--headless"};
  // Set in the program's environment, over the defaults below of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Removed from the environment the test inherited, unless `environment`
  // sets them: no display, no dashboard folder and no sign-in service of the
  // test's own surroundings reach the program.
  std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "FRONTEND_DIST", "SUPABASE_URL",
                                    "SUPABASE_ANON_KEY"};
  // A file below the root folder; each start appends to it.
  std::string log_name = "program.log";
};

// One run of the program. Besides the options' environment it gets HOME and
// the XDG_*_HOME folders of `folders`, HOLLOWQUILL_PORT=0, a debug log
// filter, NO_COLOR, NO_PROXY for loopback, HOLLOWQUILL_URL_OPENER=/bin/true
// and each of core::Endpoints::variables() set to kNowhere.
class ProgramRun {
 public:
  static core::Result<ProgramRun> launch(const std::filesystem::path& program, const ProgramFolders& folders,
                                         ProgramOptions options = {});

  ProgramRun(ProgramRun&&) noexcept;
  ProgramRun& operator=(ProgramRun&&) noexcept;
  // A program still running is killed (SIGKILL) and reaped. One that ended on
  // a signal the test did not send crashed: its log is printed.
  ~ProgramRun();

  std::uint32_t pid() const;
  const std::filesystem::path& log_file() const;
  // The whole log file (earlier starts' lines included).
  std::string log() const;
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Whether the log holds `text` within `limit`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The dashboard's port, once this run's part of the log says it listens.
  std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Sends the signal to the program; false when it could not be sent (or the
  // program's end was already collected).
  bool signal(int number);
  // The exit code (128 + the signal for an end by a signal), once the program
  // has ended within `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // signal() and wait_for_exit().
  std::optional<int> stop(int number, std::chrono::milliseconds limit);

 private:
  struct State;
  explicit ProgramRun(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;  // none once moved from
};

}  // namespace hq::test
