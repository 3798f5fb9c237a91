#pragma once
// A fixture for route tests that drive real server processes: the
// application state over a temporary servers folder, the web server on a
// loopback port with the routes under test, servers registered with a
// stand-in program in their folder, and a way to read what a running server
// printed in answer to the commands sent so far.

#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hq::web::testing {

// Records the LAN announcer switches.
class RecordingReachability final : public server::Reachability {
 public:
  core::Result<std::string> local_ipv4() override { return std::string("127.0.0.1"); }
  core::Task<void> start_lan_broadcast(server::ServerInstance server) override {
    const std::lock_guard lock(mutex_);
    events_.push_back("start " + server.config.name);
    co_return;
  }
  core::Task<void> stop_lan_broadcast(server::ServerId id) override {
    const std::lock_guard lock(mutex_);
    events_.push_back("stop " + id.to_string());
    co_return;
  }
  core::Task<core::Status> add_firewall_rule(std::string, server::ServerId, std::uint16_t) override {
    co_return core::success();
  }
  core::Task<void> remove_firewall_rule(server::ServerId, std::string, std::uint16_t) override { co_return; }
  core::Task<void> unmap_port(server::ServerId, std::uint16_t, bool) override { co_return; }
  core::Task<std::optional<server::NetworkStatus>> refresh_network_status(server::ServerInstance) override {
    co_return std::nullopt;
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class StandinRoutes : public ::testing::Test {
 protected:
  using AddRoutes = std::function<void(Router&, std::shared_ptr<server::AppState>)>;

  void start_web(const AddRoutes& add_routes) {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    options.services.provisioning = provisioning_;
    options.services.reachability = reachability_;
    if (watch_period_) options.manager.watch_period = *watch_period_;
    state_ = server::testing::run(runtime_, server::AppState::create(std::move(options))).value();
    Router api;
    add_routes(api, state_);
    Router root;
    root.nest("/api", api);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<TestServer>(root, access, std::nullopt);
  }

  void TearDown() override {
    if (!state_) return;
    for (const auto& server : manager_run(state_->manager()->list())) (void)manager_run(state_->manager()->stop(server.id));
    web_.reset();
  }

  // Drops the state and waits until its manager, and with it the servers
  // folder's lock, is gone too, so that the folder can be taken again.
  void let_go_of_state() {
    if (!state_) return;
    const std::weak_ptr<server::ServerManager> manager = state_->manager();
    server::testing::let_go(state_, "the state");
    server::testing::wait_until_gone(manager, "the manager");
  }

  template <class T>
  T manager_run(core::Task<T> task) {
    return server::testing::run(runtime_, std::move(task));
  }
  server::ServerManager& manager() { return *state_->manager(); }

  // A registered server whose folder holds the stand-in of its edition and,
  // unless `properties` is none, that server.properties.
  server::ServerInstance add_server(server::Edition edition = server::Edition::java,
                                    std::optional<std::string> properties = std::string("server-port=0\n"),
                                    const std::function<void(server::ServerInstance&)>& adjust = {}) {
    auto server = server::testing::make_server(temp_.path() / "servers", "Stand-in", edition);
    std::filesystem::create_directories(server.dir);
    if (edition == server::Edition::bedrock) {
      std::filesystem::copy_file(HQ_STANDIN_BEDROCK, server.dir / "bedrock_server");
    } else {
      std::filesystem::copy_file(HQ_STANDIN_JAR, server.dir / "server.jar");
    }
    if (properties) write_properties(server, *properties);
    if (adjust) adjust(server);
    manager_run(manager().upsert(server));
    return server;
  }

  // Starts the server and gives its console.
  server::ConsoleReceiver start(const server::ServerInstance& server) {
    auto console = manager_run(manager().start(server.id));
    if (!console) throw std::runtime_error("start failed: " + console.error().message);
    return std::move(*console);
  }

  static void write_properties(const server::ServerInstance& server, const std::string& text) {
    std::ofstream(server.dir / "server.properties", std::ios::binary) << text;
  }
  static std::optional<std::string> properties(const server::ServerInstance& server) {
    std::ifstream in(server.dir / "server.properties", std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The console lines the server printed after the commands sent so far were
  // handled: a marker is said, and the lines before its echo are returned.
  std::vector<std::string> answered(const server::ServerInstance& server, server::ConsoleReceiver& console) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    const auto said = manager_run(manager().send_command(server.id, "say " + marker));
    if (!said) throw std::runtime_error("say failed: " + said.error().message);
    return server::testing::run(runtime_, server::testing::lines_until(console, marker), std::chrono::seconds(15));
  }

  // The console lines up to the first that holds `text`.
  std::vector<std::string> lines_until(server::ConsoleReceiver& console, std::string text) {
    auto until = [](server::ConsoleReceiver& rx, std::string wanted) -> core::Task<std::vector<std::string>> {
      std::vector<std::string> lines;
      for (;;) {
        auto got = co_await rx.recv();
        if (got.is_closed()) throw std::runtime_error("the console ended before: " + wanted);
        if (!got) continue;
        const bool found = got->find(wanted) != std::string::npos;
        lines.push_back(std::move(*got));
        if (found) co_return lines;
      }
    };
    return server::testing::run(runtime_, until(console, std::move(text)), std::chrono::seconds(20));
  }

  // What a stand-in that keeps its player lists as the game does read at
  // its start: its "standin: read FILE [NAMES]" lines (tests/standin).
  static std::vector<std::string> lists_read(const std::vector<std::string>& lines) {
    std::vector<std::string> read;
    for (const auto& line : lines) {
      if (const auto at = line.find("standin: read "); at != std::string::npos) read.push_back(line.substr(at));
    }
    return read;
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(web_->port(), method, "/api/servers" + target, headers, body);
  }

  // How often the exit watch looks, when not the quick default of the tests.
  std::optional<std::chrono::milliseconds> watch_period_;
  core::Runtime runtime_{4};
  hq::test::TempDir temp_;
  std::shared_ptr<server::testing::FakeProvisioning> provisioning_ =
      std::make_shared<server::testing::FakeProvisioning>();
  std::shared_ptr<RecordingReachability> reachability_ = std::make_shared<RecordingReachability>();
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<TestServer> web_;
  int markers_ = 0;
};

}  // namespace hq::web::testing
