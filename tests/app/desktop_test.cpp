// The program on a desktop: its window on the dashboard, the tray menu driven
// over the session bus, a second launch handing its link to the first, a
// second copy on the same servers folder that ends at once, the quit that
// stops every server, the run without a display (which loads none of the
// desktop libraries), and what a start clears from the model's folder.

#include "desktop_session.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace hq::desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kIdleMenu{"Open Dashboard", "---", "(No servers running)", "---",
                                         "Quit Hollowquill (stops all servers)"};

// /proc/<pid>/maps of a running program.
std::string memory_map(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What only the window, the tray and the web view need.
const std::vector<std::string> kDesktopLibraries{"hollowquill-desktop.so", "libgtk-3", "libgdk-3", "libwebkit2gtk",
                                                 "libjavascriptcoregtk", "libayatana-appindicator"};

// Every entry below `folder` with a digest of a file's content, but what a
// running game writes itself (its logs and its world).
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name == "logs" || name == "world") {
      it.disable_recursion_pending();
      continue;
    }
    std::string seen = "<folder>";
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content(std::istreambuf_iterator<char>(in), {});
      seen = std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
    }
    files[fs::relative(it->path(), folder).string()] = seen;
  }
  return files;
}

bool has_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// What a Java runtime that failed wrote into its working folder.
std::string java_crash_reports(const fs::path& folder) {
  std::string found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind("hs_err_pid", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found += "\n--- " + entry.path().filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return found;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a private session bus: run inside dbus-run-session (ctest does)";
    }
    if (!has_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }

  // The program with its window; waits until its dashboard has loaded.
  std::unique_ptr<Program> start_desktop(std::vector<std::string> args = {}) {
    ProgramOptions options;
    options.display = display_->name();
    options.args = std::move(args);
    auto program = std::make_unique<Program>(home_, options);
    port_ = program->wait_for_port().value_or(0);
    EXPECT_NE(port_, 0) << program->log();
    // The page's script asks for the server list: the dashboard runs in the window.
    EXPECT_TRUE(program->wait_for_log("uri=/api/servers ")) << program->log();
    EXPECT_TRUE(eventually([] { return tray_menu().has_value(); }, 30s)) << program->log();
    return program;
  }

  std::string server_status(const std::string& id) {
    const auto answer = http(port_, "GET", "/api/servers/" + id);
    const auto at = answer.body.find("\"status\":\"");
    if (at == std::string::npos) return "";
    const auto from = at + 10;
    return answer.body.substr(from, answer.body.find('"', from) - from);
  }

  // Starts the server; on a failure the program's and the game's logs say why.
  void start_server(const Program& program, const std::string& id) {
    ASSERT_EQ(http(port_, "POST", "/api/servers/" + id + "/start").status, 202) << program.log();
    ASSERT_EQ(server_status(id), "online") << program.log();
    ASSERT_TRUE(eventually([&] { return !processes_in(server_folder(home_, id)).empty(); }, 10s))
        << "status " << server_status(id) << "\n" << program.log() << "\n--- game log\n" << game_log(home_, id)
        << java_crash_reports(server_folder(home_, id));
  }

  fs::path artefact(const std::string& name) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return fs::path(HQ_ARTEFACTS) / (std::string(test->name()) + "-" + name + ".png");
  }

  test::TempDir home_;
  std::unique_ptr<VirtualDisplay> display_;
  std::uint16_t port_ = 0;
};

TEST_F(DesktopTest, TheWindowShowsTheDashboard) {
  auto program = start_desktop();
  const auto window = main_window(display_->name());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Hollowquill");
  EXPECT_EQ(window->width, 1400);
  EXPECT_EQ(window->height, 900);
  EXPECT_EQ(window->min_width, 1024);
  EXPECT_EQ(window->min_height, 640);
  EXPECT_TRUE(window->viewable);
  const auto maps = memory_map(program->pid());
  for (const auto& library : kDesktopLibraries) EXPECT_NE(maps.find(library), std::string::npos) << library;
  // A rendered page, not an empty window.
  EXPECT_TRUE(eventually([&] { return save_screenshot(display_->name(), artefact("window")) > 8; }, 20s));
  EXPECT_EQ(labels(*tray_menu()), kIdleMenu);
  // The discovery task started: advertising, or (without avahi-daemon) its warning.
  EXPECT_TRUE(program->log_has("advertising Hollowquill on the LAN via mDNS") ||
              program->log_has("LAN/device discovery did not fully start"))
      << program->log();
}

TEST_F(DesktopTest, TheTrayStopsARunningServerAndOpensTheWindow) {
  const auto id = add_standin_server(home_, "Stand-in \"Alpha\"");
  auto program = start_desktop();
  start_server(*program, id);
  const std::string stop_label = "Stop \"Stand-in \"Alpha\"\"";
  ASSERT_TRUE(eventually([&] { return labels(*tray_menu()).at(2) == stop_label; }, 20s)) << program->log();

  // The menu is laid out again as the server's status changes: an entry
  // read just before that is no longer known, and is clicked again.
  ASSERT_TRUE(eventually([&] { return click_tray_entry(stop_label); }, 10s));
  EXPECT_TRUE(eventually([&] { return server_status(id) == "offline"; }, 40s));
  EXPECT_TRUE(eventually([&] { return processes_in(server_folder(home_, id)).empty(); }, 10s));
  EXPECT_NE(game_log(home_, id).find("Stopping the server"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return labels(*tray_menu()) == kIdleMenu; }, 20s));

  ASSERT_TRUE(eventually([] { return click_tray_entry("Open Dashboard"); }, 10s));
  EXPECT_TRUE(eventually([&] { return main_window(display_->name()).value_or(WindowInfo{}).viewable; }, 5s));
  save_screenshot(display_->name(), artefact("after-stop"));
}

TEST_F(DesktopTest, ASecondLaunchWithALinkNavigatesTheFirstWindowAndEnds) {
  const auto id = add_standin_server(home_, "Linked");
  auto program = start_desktop();
  // The list page asks for the server's icon, not for its console.
  ASSERT_FALSE(program->log_has("uri=/ws/console/" + id));

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ProgramOptions second;
  second.display = display_->name();
  second.args = {"hollowquill://server/" + upper};
  Program launch(home_, second, "second.log");
  EXPECT_EQ(launch.wait_for_exit(20s), std::optional<int>(0)) << launch.log();
  EXPECT_FALSE(launch.log_has("listening on")) << launch.log();

  // The first window opened the server's page, which asks for that server.
  EXPECT_TRUE(program->wait_for_log("path=/servers/" + id)) << program->log();
  EXPECT_TRUE(eventually([&] { return program->log().find("uri=/ws/console/" + id) != std::string::npos; }, 30s))
      << program->log();
  save_screenshot(display_->name(), artefact("server-page"));

  // An invitation link is refused and changes nothing.
  ProgramOptions invitation;
  invitation.display = display_->name();
  invitation.args = {"hollowquill://join/bedrock/192.168.1.20/19132"};
  Program refused(home_, invitation, "third.log");
  EXPECT_EQ(refused.wait_for_exit(20s), std::optional<int>(0));
  EXPECT_TRUE(program->wait_for_log("ignoring deep link with an invalid server id id=bedrock", 10s)) << program->log();
}

TEST_F(DesktopTest, ASecondCopyOnTheSameServersFolderEndsBeforeItWritesAnything) {
  const auto id = add_standin_server(home_, "Shared");
  const fs::path servers = data_folder(home_) / "servers";
  Program first(home_, ProgramOptions{}, "first.log");
  port_ = first.wait_for_port().value_or(0);
  ASSERT_NE(port_, 0) << first.log();
  start_server(first, id);
  std::vector<int> game;
  ASSERT_TRUE(eventually(
      [&] {
        game = processes_in(server_folder(home_, id));
        return game.size() == 1;
      },
      10s))
      << game.size() << " game processes";
  const std::string sentence = "Another copy of Hollowquill is already running with the servers folder " +
                               servers.string() + "; this copy does not start";

  struct Case {
    const char* name;
    bool display;
    const char* registry;  // what registry.json holds by then; none: the first copy's
  };
  // An unreadable registry is what a registry load would move aside.
  const std::vector<Case> cases{{"headless", false, nullptr}, {"unreadable-registry", false, "{ cut off"},
                                {"desktop", true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registry != nullptr) std::ofstream(servers / "registry.json", std::ios::trunc) << c.registry;
    const auto before = files_below(servers);
    ProgramOptions options;
    if (c.display) options.display = display_->name();
    Program second(home_, options, std::string(c.name) + ".log");
    if (c.display) {
      // One message dialog, no window of the dashboard and no tray; closing
      // the dialog ends the program.
      ASSERT_TRUE(eventually([&] { return main_window(display_->name()).has_value(); }, 30s)) << second.log();
      EXPECT_LT(main_window(display_->name())->width, 1000);
      save_screenshot(display_->name(), artefact("refused"));
      EXPECT_FALSE(tray_menu().has_value());
      EXPECT_TRUE(close_windows(display_->name(), "Hollowquill"));
    }
    EXPECT_EQ(second.wait_for_exit(30s), std::optional<int>(101)) << second.log();
    EXPECT_TRUE(second.log_has(sentence)) << second.log();
    EXPECT_FALSE(second.log_has("listening on")) << second.log();
    EXPECT_EQ(files_below(servers), before);
  }
  EXPECT_FALSE(instance_on_bus());

  // The first copy goes on with its server, the only game process on it.
  EXPECT_EQ(server_status(id), "online");
  EXPECT_TRUE(eventually([&] { return processes_in(server_folder(home_, id)) == game; }, 10s));
  first.terminate();
  EXPECT_EQ(first.wait_for_exit(90s), std::optional<int>(0)) << first.log();
}

TEST_F(DesktopTest, QuitStopsRunningServersAndLeavesNothingBehind) {
  const auto id = add_standin_server(home_, "Survival");
  auto program = start_desktop();
  start_server(*program, id);

  ASSERT_TRUE(eventually([] { return click_tray_entry("Quit Hollowquill (stops all servers)"); }, 10s));
  EXPECT_EQ(program->wait_for_exit(90s), std::optional<int>(0)) << program->log();
  EXPECT_TRUE(processes_in(server_folder(home_, id)).empty());
  EXPECT_NE(game_log(home_, id).find("Stopping the server"), std::string::npos);
  EXPECT_TRUE(program->log_has("Hollowquill has quit"));
  EXPECT_FALSE(instance_on_bus());
}

TEST_F(DesktopTest, APortTakenByAnotherProgramIsNamedInTheWindow) {
  // Another program holds the dashboard's port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
  const std::string taken = std::to_string(other.local_endpoint().port());
  ProgramOptions options;
  options.display = display_->name();
  options.port = taken;
  Program program(home_, options);
  ASSERT_TRUE(program.wait_for_log("embedded web server exited")) << program.log();
  EXPECT_TRUE(program.log_has("err=could not bind 0.0.0.0:" + taken));
  // The window and the tray still come up; nothing loads from the other program.
  EXPECT_TRUE(eventually([] { return tray_menu().has_value(); }, 30s)) << program.log();
  EXPECT_TRUE(eventually([&] { return main_window(display_->name()).has_value(); }, 10s));
  EXPECT_TRUE(eventually([&] { return save_screenshot(display_->name(), artefact("port-taken")) > 8; }, 20s));
  const auto log = program.log();
  EXPECT_EQ(log.find("embedded web server exited"), log.rfind("embedded web server exited"));
}

TEST_F(DesktopTest, WithoutADisplayItServesTheDashboardAndEndsOnSigterm) {
  Program program(home_, ProgramOptions{});
  const auto port = program.wait_for_port();
  ASSERT_TRUE(port) << program.log();
  EXPECT_TRUE(program.log_has("running without a window or tray icon"));
  const auto page = http(*port, "GET", "/servers/6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Hollowquill</title>"), std::string::npos);
  EXPECT_FALSE(instance_on_bus());
  program.terminate();
  EXPECT_EQ(program.wait_for_exit(30s), std::optional<int>(0)) << program.log();
  EXPECT_TRUE(program.log_has("Hollowquill has quit"));
}

// What model downloads cut off by a kill left in the model's folder is gone
// once the program has started; the model stays byte for byte.
TEST_F(DesktopTest, AStartRemovesWhatInterruptedModelDownloadsLeft) {
  const fs::path ai = data_folder(home_) / "ai";
  fs::create_directories(ai);
  const std::string model(2'000'000, 'm');
  std::ofstream(ai / "qwen2.5-0.5b-instruct-q4_k_m.gguf", std::ios::binary) << model;
  std::ofstream(ai / ".hollowquill~download~0123456789abcdef.part") << "cut off";
  std::ofstream(ai / "qwen2.5-0.5b-instruct-q4_k_m.gguf.part") << "cut off by an earlier version";
  Program program(home_, ProgramOptions{});
  ASSERT_TRUE(program.wait_for_port()) << program.log();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ai)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"qwen2.5-0.5b-instruct-q4_k_m.gguf"});
  std::ifstream in(ai / "qwen2.5-0.5b-instruct-q4_k_m.gguf", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == model);
  program.terminate();
  EXPECT_EQ(program.wait_for_exit(30s), std::optional<int>(0)) << program.log();
}

TEST_F(DesktopTest, WithoutAWindowNoDesktopLibraryIsLoaded) {
  struct Case {
    const char* name;
    bool display;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{{"no-display", false, {}}, {"headless-on-a-display", true, {"--headless"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions options;
    if (c.display) options.display = display_->name();
    options.args = c.args;
    Program program(home_, options, std::string(c.name) + ".log");
    const auto port = program.wait_for_port();
    ASSERT_TRUE(port) << program.log();
    EXPECT_EQ(http(*port, "GET", "/").status, 200);
    const auto maps = memory_map(program.pid());
    ASSERT_NE(maps.find("hollowquill"), std::string::npos);
    for (const auto& library : kDesktopLibraries) EXPECT_EQ(maps.find(library), std::string::npos) << library;
    program.terminate();
    EXPECT_EQ(program.wait_for_exit(30s), std::optional<int>(0)) << program.log();
  }
}

}  // namespace
}  // namespace hq::desktop_test
