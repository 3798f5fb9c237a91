// A Modrinth whose search answers drip, one byte every 300 ms (above any
// stall limit), while its other routes answer at once: as many searches as
// the blocking pool has threads and eight more cannot hold up the program's
// own work. The file and content listings answer, a Fabric server with mods
// starts (its dependency pass asks Modrinth too), and once the searchers
// leave, their searches end and new ones are all answered in their turn.

#include "content/content_fixture.hpp"
#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/real_services.hpp"
#include "web/routes_files.hpp"
#include "web/routes_modrinth.hpp"
#include "web/routes_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace hq::content_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSearch = "/api/modrinth/search?query=chunky";

// A connection that has sent a request (and reads nothing yet).
int open_request(std::uint16_t port, const std::string& method, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return -1;
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  return fd;
}

struct Answer {
  int status = 0;  // 0: none within the time
  std::string text;  // head and body
  Clock::duration took{};
};

// The answer to one request, read until the server closes, within `limit`.
Answer ask(std::uint16_t port, const std::string& method, const std::string& target, Clock::duration limit) {
  Answer answer;
  const auto started = Clock::now();
  const int fd = open_request(port, method, target);
  if (fd < 0) return answer;
  char chunk[16 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - Clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (answer.text.starts_with("HTTP/1.1 ")) answer.status = std::stoi(answer.text.substr(9, 3));
      break;
    }
    answer.text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  answer.took = Clock::now() - started;
  return answer;
}

class DrippingModrinth : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.add_project({"fALzjamp", "chunky", "Chunky"});
    fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API"});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
    fake_.server().route("GET", "/v2/search", test::Reply::drip(1, 300ms, "application/json"));

    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    options.services.mod_resolver = server::modrinth_mod_resolver(fake_.client());
    state_ = server::testing::run(runtime_, server::AppState::create(std::move(options))).value();
    state_->manager()->set_modrinth(fake_.client());
    web::Router api;
    web::routes::add_modrinth_routes(api, fake_.client());
    web::routes::add_file_routes(api, state_);
    web::routes::add_content_routes(api, state_->manager(), fake_.client());
    web::routes::add_server_routes(api, state_);
    web::Router root;
    root.nest("/api", api);
    auto access = std::make_shared<web::AccessControl>(web::AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<web::testing::TestServer>(root, access, std::nullopt);

    server_ = server::testing::make_server(temp_.path() / "servers", "Modded");
    server_.config.loader = server::Loader::fabric;
    server::testing::prepare_standin_folder(server_);
    std::filesystem::create_directories(server_.dir / "mods");
    std::ofstream(server_.dir / "mods/Chunky-1.4.16.jar", std::ios::binary) << chunky_;
    server::testing::run(runtime_, state_->manager()->upsert(server_));
  }

  void TearDown() override {
    if (state_) (void)server::testing::run(runtime_, state_->manager()->stop(server_.id));
    web_.reset();
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  FakeModrinth fake_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<web::testing::TestServer> web_;
  server::ServerInstance server_;
  const std::string chunky_ = mod_jar("chunky", "1.4.16");
};

TEST_F(DrippingModrinth, SearchesCannotHoldUpTheProgramsOwnWork) {
  const std::size_t pool = core::blocking_thread_count();
  const std::size_t searches = pool + 8;
  std::vector<int> searchers;
  for (std::size_t i = 0; i < searches; ++i) {
    const int fd = open_request(web_->port(), "GET", kSearch);
    ASSERT_GE(fd, 0);
    searchers.push_back(fd);
  }
  // The searches' share asks Modrinth; the others wait their turn.
  const std::size_t places = core::lookup_places();
  ASSERT_TRUE(server::testing::eventually([&] { return fake_.count("GET", "/v2/search") >= places; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake_.count("GET", "/v2/search"), places);

  const std::string server = "/api/servers/" + server_.id.to_string();
  const auto files = ask(web_->port(), "GET", server + "/files?path=", 2s);
  EXPECT_EQ(files.status, 200) << files.text;
  const auto content = ask(web_->port(), "GET", server + "/content", 2s);
  EXPECT_EQ(content.status, 200) << content.text;
  EXPECT_NE(content.text.find("Chunky-1.4.16.jar"), std::string::npos) << content.text;
  // The start's dependency pass asks Modrinth too, and fetches the library.
  const auto started = ask(web_->port(), "POST", server + "/start", 10s);
  EXPECT_EQ(started.status, 202) << started.text;
  EXPECT_TRUE(std::filesystem::exists(server_.dir / "mods/fabric-api-0.90.7.jar"));

  // The searchers leave: their searches end, waiting or under way, and new
  // ones, now answered at once, all get their turn.
  for (const int fd : searchers) ::close(fd);
  fake_.server().route("GET", "/v2/search", test::Reply::json(R"({"hits":[],"total_hits":0})"));
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> again;
  for (std::size_t i = 0; i < searches; ++i) {
    again.emplace_back([&] {
      if (ask(web_->port(), "GET", kSearch, 5s).status == 200) ++answered;
    });
  }
  for (auto& searcher : again) searcher.join();
  EXPECT_EQ(answered.load(), searches);
}

}  // namespace
}  // namespace hq::content_test
