// Outside services that drip their answers, a byte every 300 ms (above any
// stall limit), while the dashboard is used as a user would: the create
// dialog opened and closed again and again, or kept open (the versions
// route), the content tab loaded and left, searches kept waiting, installs
// clicked and their tab closed. As many abandoned visits as the blocking pool
// has threads and eight more hold up none of the program's own work: the
// dashboard's page, file and backup listings, a start and a stop, a request
// signed in to the cloud account, a creation; nor look-ups of another kind,
// each kind of look-up waiting only behind its own. Every look-up they made
// ends once its client has gone, or within its bounds while the client
// stays; an install whose client leaves goes on, and one that cannot finish
// ends, telling every dashboard.

#include "content/content_fixture.hpp"
#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/create.hpp"
#include "server/manager/real_services.hpp"
#include "web/routes_backups.hpp"
#include "web/routes_create.hpp"
#include "web/routes_files.hpp"
#include "web/routes_modrinth.hpp"
#include "web/routes_servers.hpp"
#include "web/routes_system.hpp"
#include "web/token_verifier_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace hq::content_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kVisitorToken = "visitor-session";
constexpr const char* kOwnerToken = "owner-session";
constexpr auto kAnswerBound = 5s;
constexpr auto kClosedBound = 15s;
// What a look-up kept open on a dripping service may take at most, at the
// program's bounds: 30 s for its place, then a minute under the rate floor.
constexpr auto kEndBound = 120s;
constexpr const char* kNoHits = R"({"hits":[],"offset":0,"limit":20,"total_hits":0})";
constexpr const char* kManifest =
    R"({"versions":[{"id":"1.21.1","type":"release","url":"https://example.test/v.json"},)"
    R"({"id":"24w33a","type":"snapshot","url":"https://example.test/s.json"}]})";
const std::filesystem::path kProjectRecord =
    std::filesystem::path(HQ_SOURCE_DIR) / "tests/content/data/project_P7dR8mSH_fabric-api.json";

// A connection that has sent a request (and reads nothing yet).
int open_request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return -1;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  return fd;
}

struct Answer {
  int status = 0;    // 0: none within the time
  std::string text;  // head and body
  std::string body() const {
    const auto end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
  }
};

// The answer on a connection that sent its request, read until the server
// closes, by `deadline`; the connection is closed then.
Answer answer_on(int fd, Clock::time_point deadline) {
  Answer answer;
  char chunk[16 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
  return answer;
}

// The answer to one request within `limit`.
Answer ask(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = {}, Clock::duration limit = kAnswerBound) {
  const auto deadline = Clock::now() + limit;
  const int fd = open_request(port, method, target, token, body);
  if (fd < 0) return {};
  return answer_on(fd, deadline);
}

class SlowServices : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.add_project({"fALzjamp", "chunky", "Chunky"});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_}}});
    manifest_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::drip(1, 300ms, "application/json"));
    bedrock_links_.route("GET", "/api/v1.0/download/links", test::Reply::text(503, "unavailable"));
    auth_.route("GET", "/auth/v1/user", test::Reply::json(R"({"id":"user-owner"})"));
    std::filesystem::create_directories(temp_.path() / "dashboard");
    std::ofstream(temp_.path() / "dashboard/index.html") << "<!doctype html><title>Hollowquill</title>";

    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    options.manager.outside_bounds = bounds_;
    options.services.mod_resolver = server::modrinth_mod_resolver(fake_.client());
    state_ = server::testing::run(runtime_, server::AppState::create(std::move(options))).value();
    const auto manager = state_->manager();
    manager->set_modrinth(fake_.client());

    // The routes as the program builds them: the manager's shares for the
    // dashboard's look-ups.
    auto system = std::make_shared<web::routes::SystemContext>();
    system->provisioning.endpoints.manifest = manifest_.base_url();
    system->shares = manager->outside_shares();
    auto creation = std::make_shared<server::CreateServices>();
    creation->settings.endpoints.bedrock_links = bedrock_links_.base_url();
    web::Router api;
    web::routes::add_system_routes(api, system);
    web::routes::add_create_route(api, state_, creation);
    web::routes::add_server_routes(api, state_);
    web::routes::add_backup_routes(api, state_);
    web::routes::add_file_routes(api, state_);
    web::routes::add_modrinth_routes(api, fake_.client(), manager->outside_shares());
    web::routes::add_content_routes(api, manager, fake_.client());
    web::Router root;
    root.nest("/api", api);
    const auto verifier =
        std::make_shared<web::HttpTokenVerifier>(server::SupabaseSettings{auth_.base_url(), "anon-key"}, 10s);
    auto access = std::make_shared<web::AccessControl>(web::AccessKey::generate(), temp_.path(), verifier);
    ASSERT_TRUE(access->register_owner("user-owner").ok());
    web_ = std::make_unique<web::testing::TestServer>(root, access, temp_.path() / "dashboard");

    // A vanilla stand-in to start and stop, and a Fabric server with a mod
    // for the content tab.
    runner_ = server::testing::make_server(temp_.path() / "servers", "Runner");
    server::testing::prepare_standin_folder(runner_);
    server::testing::run(runtime_, manager->upsert(runner_));
    modded_ = server::testing::make_server(temp_.path() / "servers", "Modded");
    modded_.config.loader = server::Loader::fabric;
    std::filesystem::create_directories(modded_.dir / "mods");
    std::ofstream(modded_.dir / "mods/Chunky-1.4.16.jar", std::ios::binary) << chunky_;
    server::testing::run(runtime_, manager->upsert(modded_));

    // The visitors' token is known before they come.
    ASSERT_EQ(ask(port(), "GET", "/api/servers", kVisitorToken).status, 200);
  }

  void TearDown() override {
    for (const int fd : visitors_) ::close(fd);
    if (state_) (void)server::testing::run(runtime_, state_->manager()->stop(runner_.id));
    web_.reset();
  }

  std::uint16_t port() const { return web_->port(); }
  std::string path_of(const server::ServerInstance& server) const { return "/api/servers/" + server.id.to_string(); }

  // Opens as many visits as the blocking pool has threads and eight more (or
  // `visits`); their kind's share lets its number of them ask the service at
  // once.
  void visit(const std::string& method, const std::string& target, const std::function<std::size_t()>& asked,
             std::size_t visits = core::blocking_thread_count() + 8) {
    for (std::size_t i = 0; i < visits; ++i) {
      const int fd = open_request(port(), method, target, kVisitorToken);
      ASSERT_GE(fd, 0);
      visitors_.push_back(fd);
    }
    const std::size_t places = core::lookup_places();
    ASSERT_TRUE(server::testing::eventually([&] { return asked() >= places; }, 10s)) << asked();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(asked(), places);
  }

  void leave() {
    for (const int fd : visitors_) ::close(fd);
    visitors_.clear();
  }

  bool status_becomes(const std::string& status) {
    return server::testing::eventually(
        [&] {
          const auto record = ask(port(), "GET", path_of(runner_), kVisitorToken);
          return record.body().find(R"("status":")" + status + "\"") != std::string::npos;
        },
        kAnswerBound);
  }

  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The program's own work answers in its usual time.
  void expect_own_work_answers() {
    const auto page = ask(port(), "GET", "/", "");
    EXPECT_EQ(page.status, 200) << page.text;
    EXPECT_NE(page.body().find("Hollowquill"), std::string::npos) << page.text;
    const auto files = ask(port(), "GET", path_of(runner_) + "/files?path=", kVisitorToken);
    EXPECT_EQ(files.status, 200) << files.text;
    EXPECT_NE(files.body().find("server.jar"), std::string::npos) << files.text;
    const auto backups = ask(port(), "GET", path_of(runner_) + "/backups", kVisitorToken);
    EXPECT_EQ(backups.status, 200) << backups.text;
    const auto started = ask(port(), "POST", path_of(runner_) + "/start", kVisitorToken);
    EXPECT_EQ(started.status, 202) << started.text;
    EXPECT_TRUE(status_becomes("online"));
    const auto stopped = ask(port(), "POST", path_of(runner_) + "/stop", kVisitorToken);
    EXPECT_EQ(stopped.status, 202) << stopped.text;
    EXPECT_TRUE(status_becomes("offline"));
    // The owner's session, never seen before, is checked with the sign-in service.
    const std::string session = kOwnerToken + std::to_string(++sessions_);
    const auto signed_in = ask(port(), "GET", "/api/servers", session);
    EXPECT_EQ(signed_in.status, 200) << signed_in.text;
    // A creation asks its own service, and is refused with its sentence.
    const auto created = ask(port(), "POST", "/api/servers", kVisitorToken,
                             R"({"name":"Bedrock","edition":"bedrock","version":"1.21.1","loader":"vanilla",)"
                             R"("ram_mb":1024,"port":25992})");
    EXPECT_EQ(created.status, 400) << created.text;
    EXPECT_EQ(created.body(), "could not reach Mojang's Bedrock download service");
  }

  // The bounds of the calls in the shares: the program's.
  core::OutsideBounds bounds_{};
  core::Runtime runtime_{4};
  test::TempDir temp_;
  FakeModrinth fake_;
  test::FakeHttpServer manifest_;
  test::FakeHttpServer bedrock_links_;
  test::FakeHttpServer auth_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<web::testing::TestServer> web_;
  server::ServerInstance runner_;
  server::ServerInstance modded_;
  std::vector<int> visitors_;
  int sessions_ = 0;
  const std::string chunky_ = mod_jar("chunky", "1.4.16");
};

TEST_F(SlowServices, ClosedCreateDialogsLeaveNoManifestFetchBehind) {
  visit("GET", "/api/versions", [&] { return manifest_.request_count("/mc/game/version_manifest_v2.json"); });
  expect_own_work_answers();

  std::this_thread::sleep_for(1s);  // the visits were left after 3 s
  leave();
  EXPECT_TRUE(server::testing::eventually([&] { return manifest_.open_connections() == 0; }, kClosedBound))
      << manifest_.open_connections() << " fetches still under way";
  expect_own_work_answers();
  // Every place came back: a visit that stays is answered.
  manifest_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::json(kManifest));
  const auto versions = ask(port(), "GET", "/api/versions", kVisitorToken);
  EXPECT_EQ(versions.status, 200) << versions.text;
  EXPECT_EQ(versions.body(), R"(["1.21.1"])");
}

TEST_F(SlowServices, LeftContentTabsLeaveNoModrinthLookUpBehind) {
  fake_.server().route("POST", "/v2/version_files", test::Reply::drip(1, 300ms, "application/json"));
  fake_.server().route("GET", "/v2/search", test::Reply::json(kNoHits));
  visit("GET", path_of(modded_) + "/content", [&] { return fake_.count("POST", "/v2/version_files"); });
  // A search is of another kind: it does not wait behind the listings.
  const auto search = ask(port(), "GET", "/api/modrinth/search?query=chunky", kVisitorToken);
  EXPECT_EQ(search.status, 200) << search.text;
  expect_own_work_answers();

  std::this_thread::sleep_for(1s);  // the tabs were left after 3 s
  leave();
  EXPECT_TRUE(server::testing::eventually([&] { return fake_.server().open_connections() == 0; }, kClosedBound))
      << fake_.server().open_connections() << " look-ups still under way";
  expect_own_work_answers();
  // Every place came back: a tab that stays is listed.
  fake_.server().route("POST", "/v2/version_files", test::Reply::json("{}"));
  const auto listing = ask(port(), "GET", path_of(modded_) + "/content", kVisitorToken);
  EXPECT_EQ(listing.status, 200) << listing.text;
  EXPECT_NE(listing.body().find("Chunky-1.4.16.jar"), std::string::npos) << listing.text;
}

TEST_F(SlowServices, AnInstallGoesOnWhenItsClientLeaves) {
  // The file drips its bytes for a few seconds.
  auto dripping = test::Reply::text(200, chunky_, "application/java-archive");
  dripping.drip_every = std::chrono::milliseconds(std::max<std::size_t>(1, 4000 / chunky_.size()));
  fake_.server().route("GET", "/files/Chunky-1.4.16.jar", dripping);
  const auto& transfers = state_->manager()->outside_shares().transfers;
  const auto free_places = [&] {
    std::vector<core::Permit> taken;
    while (auto permit = transfers->try_acquire()) taken.push_back(std::move(*permit));
    return taken.size();
  };

  std::filesystem::remove(modded_.dir / "mods/Chunky-1.4.16.jar");
  const int client = open_request(port(), "POST", path_of(modded_) + "/modrinth/install", kVisitorToken,
                                  R"({"project_type":"mod","version_id":"dPliWter"})");
  ASSERT_GE(client, 0);
  ASSERT_TRUE(server::testing::eventually([&] { return fake_.count("GET", "/files/") == 1; }, 10s));
  EXPECT_EQ(free_places(), core::transfer_places() - 1);
  ::close(client);

  EXPECT_TRUE(server::testing::eventually([&] { return read(modded_.dir / "mods/Chunky-1.4.16.jar") == chunky_; }, 30s));
  EXPECT_TRUE(server::testing::eventually([&] { return free_places() == core::transfer_places(); }, 10s));
  EXPECT_EQ(fake_.count("GET", "/files/"), 1U);
}


TEST_F(SlowServices, SearchesKeptWaitingHoldUpOnlySearches) {
  fake_.server().route("GET", "/v2/search", test::Reply::drip(1, 300ms, "application/json"));
  fake_.server().route("GET", "/v2/project/fALzjamp", test::Reply::file(kProjectRecord, "application/json"));
  manifest_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::json(kManifest));
  // Explore's searches stay while Modrinth drips them; their share lets its
  // number ask at once, and the others wait behind them.
  visit("GET", "/api/modrinth/search?query=chunky", [&] { return fake_.count("GET", "/v2/search"); }, 40);

  const auto listing = ask(port(), "GET", path_of(modded_) + "/content", kVisitorToken);
  EXPECT_EQ(listing.status, 200) << listing.text;
  EXPECT_NE(listing.body().find(R"("title":"Chunky")"), std::string::npos) << listing.text;
  const auto versions = ask(port(), "GET", "/api/versions", kVisitorToken);
  EXPECT_EQ(versions.status, 200) << versions.text;
  EXPECT_EQ(versions.body(), R"(["1.21.1"])");
  const auto project = ask(port(), "GET", "/api/modrinth/project/fALzjamp", kVisitorToken);
  EXPECT_EQ(project.status, 200) << project.text;
  EXPECT_NE(project.body().find(R"("slug":"fabric-api")"), std::string::npos) << project.text;
  leave();
  EXPECT_TRUE(server::testing::eventually([&] { return fake_.server().open_connections() == 0; }, kClosedBound));
}

// The program's bounds, shortened so that a test takes seconds: a look-up
// waits 1 s for its place and 5 s for its first byte, and keeps 4 KiB/s over
// 5 s.
class BoundedSlowServices : public SlowServices {
 protected:
  BoundedSlowServices() {
    bounds_.place_wait = 1s;
    bounds_.first_byte = 5s;
    bounds_.floor_window = 5s;
  }
};

TEST_F(BoundedSlowServices, CreateDialogsKeptOpenHoldUpOnlyTheirKindAndEachEnds) {
  fake_.server().route("GET", "/v2/search", test::Reply::json(kNoHits));
  const auto started = Clock::now();
  for (int dialog = 0; dialog < 12; ++dialog) {
    const int fd = open_request(port(), "GET", "/api/versions", kVisitorToken);
    ASSERT_GE(fd, 0);
    visitors_.push_back(fd);
  }
  const auto fetches = [&] { return manifest_.request_count("/mc/game/version_manifest_v2.json"); };
  ASSERT_TRUE(server::testing::eventually([&] { return fetches() >= core::lookup_places(); }, 10s)) << fetches();
  const auto listing = ask(port(), "GET", path_of(modded_) + "/content", kVisitorToken);
  EXPECT_EQ(listing.status, 200) << listing.text;
  EXPECT_NE(listing.body().find("Chunky-1.4.16.jar"), std::string::npos) << listing.text;
  const auto search = ask(port(), "GET", "/api/modrinth/search?query=chunky", kVisitorToken);
  EXPECT_EQ(search.status, 200) << search.text;

  // Each dialog is answered while it stays: the ones its share let in end
  // under the rate floor, the others when their wait for a place ends.
  std::size_t too_slow = 0;
  std::size_t waited = 0;
  for (const int fd : visitors_) {
    const auto answer = answer_on(fd, started + kEndBound);
    EXPECT_EQ(answer.status, 502) << answer.text;
    if (answer.body().find(") was too slow: under 4 KiB/s over 5 s") != std::string::npos) ++too_slow;
    if (answer.body() == "the Minecraft version service is slow to answer: the request waited 1 s behind "
                         "earlier ones of its kind and was not sent") {
      ++waited;
    }
  }
  visitors_.clear();
  EXPECT_EQ(too_slow, core::lookup_places());
  EXPECT_EQ(waited, 12 - core::lookup_places());
  EXPECT_EQ(fetches(), core::lookup_places());
  EXPECT_TRUE(server::testing::eventually([&] { return manifest_.open_connections() == 0; }, kClosedBound));
  // Every place came back.
  manifest_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::json(kManifest));
  const auto versions = ask(port(), "GET", "/api/versions", kVisitorToken);
  EXPECT_EQ(versions.status, 200) << versions.text;
}

TEST_F(BoundedSlowServices, InstallsThatCannotFinishEndWithTheirEventAndLeaveNothing) {
  // Five mods whose version look-ups drip at 4 bytes a second, and a sixth
  // whose look-up answers but whose file drips.
  std::atomic<bool> dripping{true};
  const auto dripped = [](const std::string& body, const std::string& type) {
    auto reply = test::Reply::text(200, body, type);
    reply.drip_every = 250ms;
    return reply;
  };
  for (int mod = 1; mod <= 6; ++mod) {
    const std::string n = std::to_string(mod);
    const std::string file = "mod-" + n + "-1.0.jar";
    const std::string bytes = mod_jar("mod-" + n, "1.0");
    fake_.add_project({"proj" + n, "mod-" + n, "Mod " + n});
    fake_.add_version({"ver" + n, "proj" + n, "1.0", {{file, bytes}}});
    if (mod == 6) {
      fake_.server().route("GET", "/files/" + file, [&, bytes, dripped](const test::RecordedRequest&) {
        return dripping ? dripped(bytes, "application/java-archive") : test::Reply::text(200, bytes);
      });
      continue;
    }
    const auto version = core::http::Client().get(fake_.server().url("/v2/version/ver" + n));
    ASSERT_TRUE(version.ok());
    fake_.server().route("GET", "/v2/version/ver" + n,
                         [&, body = version->body, dripped](const test::RecordedRequest&) {
                           return dripping ? dripped(body, "application/json") : test::Reply::json(body);
                         });
  }
  auto events = state_->manager()->events().subscribe();
  const auto failures = [&](std::size_t count) {
    std::vector<std::string> messages;
    const bool all = server::testing::eventually(
        [&] {
          for (auto event = events.try_recv(); event; event = events.try_recv()) {
            const auto value = boost::json::parse(*event).as_object();
            messages.emplace_back(value.at("message").as_string());
            EXPECT_EQ(*event, boost::json::serialize(boost::json::object{{"message", messages.back()},
                                                                         {"server_id", modded_.id.to_string()},
                                                                         {"type", "content_failed"}}));
          }
          return messages.size() >= count;
        },
        kEndBound);
    EXPECT_TRUE(all) << messages.size() << " of " << count << " failures told";
    return messages;
  };
  const auto free_transfers = [&] {
    std::vector<core::Permit> taken;
    while (auto permit = state_->manager()->outside_shares().transfers->try_acquire()) taken.push_back(std::move(*permit));
    return taken.size();
  };

  // The clicks, their tabs closed after 2 s.
  for (int mod = 1; mod <= 6; ++mod) {
    const std::string body = R"({"project_type":"mod","version_id":"ver)" + std::to_string(mod) + R"("})";
    const int fd = open_request(port(), "POST", path_of(modded_) + "/modrinth/install", kVisitorToken, body);
    ASSERT_GE(fd, 0);
    visitors_.push_back(fd);
  }
  std::this_thread::sleep_for(2s);
  leave();
  // The look-ups say which address was slow, the download which file.
  std::vector<std::string> told = failures(6);
  std::sort(told.begin(), told.end());
  ASSERT_EQ(told.size(), 6U);
  EXPECT_EQ(told.back(), "the download of mod-6-1.0.jar from Modrinth was too slow: under 4 KiB/s over 5 s");
  for (std::size_t i = 0; i + 1 < told.size(); ++i) {
    EXPECT_NE(told[i].find("/v2/version/ver"), std::string::npos) << told[i];
    EXPECT_NE(told[i].find(") was too slow: under 4 KiB/s over 5 s"), std::string::npos) << told[i];
  }
  EXPECT_EQ(names_in(modded_.dir / "mods"), std::vector<std::string>{"Chunky-1.4.16.jar"});
  EXPECT_TRUE(server::testing::eventually([&] { return fake_.server().open_connections() == 0; }, kClosedBound));
  EXPECT_EQ(free_transfers(), core::transfer_places());

  // Modrinth answers at once again: an install does.
  dripping = false;
  const auto installed = ask(port(), "POST", path_of(modded_) + "/modrinth/install", kVisitorToken,
                             R"({"project_type":"mod","version_id":"ver6"})", kEndBound);
  EXPECT_EQ(installed.status, 200) << installed.text;
  EXPECT_EQ(installed.body(), R"({"installed_files":["mod-6-1.0.jar"]})");

  // Update-all whose look-up drips ends the same way.
  auto slow_hashes = test::Reply::json("{" + std::string(2000, ' ') + "}");
  slow_hashes.drip_every = 250ms;
  fake_.server().route("POST", "/v2/version_files", slow_hashes);
  const int update_all = open_request(port(), "POST", path_of(modded_) + "/modrinth/update-all", kVisitorToken);
  ASSERT_GE(update_all, 0);
  visitors_.push_back(update_all);
  std::this_thread::sleep_for(2s);
  leave();
  const auto updates = failures(1);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_NE(updates[0].find("/v2/version_files) was too slow"), std::string::npos) << updates[0];
  EXPECT_TRUE(server::testing::eventually([&] { return free_transfers() == core::transfer_places(); }, kClosedBound));
}

}  // namespace
}  // namespace hq::content_test
