// The real program, headless, on the LAN side of a gateway that sends its
// description one byte a second: one SIGTERM while the gateway is being
// searched quits it, within the gateway limits of the program itself.

#include "core/http/client.hpp"
#include "network/fake_gateway.hpp"
#include "platform/process.hpp"
#include "server/manager_fixture.hpp"
#include "support/program_log.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeGateway;
using testing::Pace;
namespace fs = std::filesystem;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ProgramQuit : public testing::FakeGatewayTest {
 protected:
  void SetUp() override {
    FakeGatewayTest::SetUp();
    if (gateway_) gateway_->answer("description", Pace::drip);
  }

  void TearDown() override {
    if (program_ && !program_->exited()) {
      program_->kill();
      (void)program_->wait();
    }
    FakeGatewayTest::TearDown();
  }

  fs::path data() const { return temp_.path() / "data" / "hollowquill"; }
  std::string log() const { return temp_.read("program.log"); }

  // A stand-in server in the program's registry, written by a manager of its own.
  ServerId add_server() {
    core::Runtime runtime{2};
    auto server = testing::make_server(data() / "servers", "Behind a slow gateway");
    testing::prepare_standin_folder(server);
    std::ofstream(server.dir / "eula.txt") << "eula=true\n";
    auto manager = testing::make_manager(runtime, data() / "servers");
    testing::run(runtime, manager->upsert(server));
    EXPECT_TRUE(testing::run(runtime, manager->save_registry()));
    // The managed Java runtime the start looks for: this machine's Java.
    fs::create_directories(data() / "jre-21" / "bin");
    fs::create_symlink(HQ_JAVA, data() / "jre-21" / "bin" / "java");
    return server.id;
  }

  void launch() {
    fs::create_directories(temp_.path() / "home");
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "unset DISPLAY WAYLAND_DISPLAY SUPABASE_URL SUPABASE_ANON_KEY FRONTEND_DIST; exec " +
                              shell_quote(HQ_PROGRAM) + " --headless >>" +
                              shell_quote((temp_.path() / "program.log").string()) + " 2>&1"};
    command.environment = {
        {"HOME", (temp_.path() / "home").string()},
        {"XDG_DATA_HOME", (temp_.path() / "data").string()},
        {"XDG_CACHE_HOME", (temp_.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (temp_.path() / "config").string()},
        {"HOLLOWQUILL_PORT", "0"},
        {"HOLLOWQUILL_LOG", "info,hollowquill=debug"},
        {"NO_COLOR", "1"},
        {"NO_PROXY", "127.0.0.1,localhost,::1"},
        {"HOLLOWQUILL_URL_OPENER", "/bin/true"},
    };
    // Every outside service answers from a port nobody listens on.
    for (const char* name : {"HOLLOWQUILL_ADOPTIUM_URL", "HOLLOWQUILL_BEDROCK_LINKS_URL", "HOLLOWQUILL_EULA_URL",
                             "HOLLOWQUILL_FABRIC_URL", "HOLLOWQUILL_FORGE_FILES_URL", "HOLLOWQUILL_FORGE_MAVEN_URL",
                             "HOLLOWQUILL_GEYSER_URL", "HOLLOWQUILL_MANIFEST_URL", "HOLLOWQUILL_MODEL_HUB_URL",
                             "HOLLOWQUILL_MODRINTH_URL", "HOLLOWQUILL_PAPER_URL", "HOLLOWQUILL_PUBLIC_IP_URLS"}) {
      command.environment.emplace_back(name, "http://127.0.0.1:9");
    }
    auto spawned = platform::Process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().message;
    program_.emplace(std::move(*spawned));
  }

  std::optional<std::uint16_t> dashboard_port() {
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
          port = test::listening_port(log());
          return port.has_value();
        },
        30s);
    return port;
  }

  test::TempDir temp_;
  std::optional<platform::Process> program_;
};

TEST_F(ProgramQuit, OneSigtermQuitsWhileADrippingGatewayIsSearched) {
  const ServerId id = add_server();
  launch();
  const auto port = dashboard_port();
  ASSERT_TRUE(port) << log();
  const auto started =
      core::http::Client().post(fmt::format("http://127.0.0.1:{}/api/servers/{}/start", *port, id.to_string()), "",
                                "application/json");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->status, 202) << started->body;
  ASSERT_TRUE(eventually([&] { return gateway_->in_flight("description"); }, 40s))
      << "the running server's network task never searched the gateway\n"
      << log();

  ASSERT_EQ(::kill(static_cast<pid_t>(program_->pid()), SIGTERM), 0);
  // The stop with the end of its run (a search of 10 s at most), the removals at exit (3 s at most).
  std::optional<int> status;
  eventually(
      [&] {
        auto ended = program_->try_wait();
        if (ended && ended->has_value()) status = (*ended)->code ? *(*ended)->code : 128 + (*ended)->signal;
        return status.has_value();
      },
      40s);
  ASSERT_EQ(status, std::optional<int>(0)) << log();
  EXPECT_NE(log().find("Hollowquill has quit"), std::string::npos) << log();
  EXPECT_EQ(log().find("second termination signal"), std::string::npos);
}

}  // namespace
}  // namespace hq::server
