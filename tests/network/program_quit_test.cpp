// The real program, headless, on the LAN side of a gateway that sends its
// description one byte a second: one SIGTERM while the gateway is being
// searched quits it, within the gateway limits of the program itself.

#include "core/http/client.hpp"
#include "network/fake_gateway.hpp"
#include "server/manager_fixture.hpp"
#include "support/program_run.hpp"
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

class ProgramQuit : public testing::FakeGatewayTest {
 protected:
  void SetUp() override {
    FakeGatewayTest::SetUp();
    if (gateway_) gateway_->answer("description", Pace::drip);
  }

  void TearDown() override {
    program_.reset();  // killed when it still runs
    FakeGatewayTest::TearDown();
  }

  fs::path data() const { return folders_.data(); }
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
    auto started = test::ProgramRun::launch(HQ_PROGRAM, folders_);
    ASSERT_TRUE(started) << started.error().message;
    program_.emplace(std::move(*started));
  }

  std::optional<std::uint16_t> dashboard_port() {
    if (!program_) return std::nullopt;
    return program_->wait_for_port(30s);
  }

  test::TempDir temp_;
  test::ProgramFolders folders_{temp_.path()};
  std::optional<test::ProgramRun> program_;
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

  ASSERT_TRUE(program_->signal(SIGTERM));
  // The stop with the end of its run (a search of 10 s at most), the removals at exit (3 s at most).
  const std::optional<int> status = program_->wait_for_exit(40s);
  ASSERT_EQ(status, std::optional<int>(0)) << log();
  EXPECT_NE(log().find("Hollowquill has quit"), std::string::npos) << log();
  EXPECT_EQ(log().find("second termination signal"), std::string::npos);
}

}  // namespace
}  // namespace hq::server
