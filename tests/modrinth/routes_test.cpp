// The Modrinth browsing routes, from the router's match to the answer, with a
// local fake Modrinth behind the client.

#include "web/routes_modrinth.hpp"

#include "core/async_helpers.hpp"
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hq::web::routes {
namespace {

using test::FakeHttpServer;
using test::Reply;

// Recorded Modrinth answers, shared with the records test, served by the fake server.
const std::filesystem::path kData = std::filesystem::path(HQ_SOURCE_DIR) / "tests/modrinth/data";

// Each test gets a router with the Modrinth routes nested under /api and a client whose base is
// the fake server, so every request to Modrinth can be checked through targets().
class ModrinthRoutesTest : public ::testing::Test {
 protected:
  // The client's base includes /v2, so the fake server sees targets starting with /v2.
  void SetUp() override { use_base(server_.url("/v2")); }

  // Rebuilds the client and replaces root_ completely, so a test can switch to another base
  // partway through without the old routes staying behind.
  void use_base(std::string base) {
    modrinth::ClientOptions options;
    options.base_url = std::move(base);
    options.user_agent = modrinth::user_agent("https://hollowquill.test");
    // Limits how long the client waits to connect, which matters when the base points to a server
    // that is gone.
    options.connect_timeout = std::chrono::seconds(2);
    Router api;
    add_modrinth_routes(api, std::make_shared<const modrinth::ModrinthClient>(std::move(options)));
    root_ = Router{};
    root_.nest("/api", api);
  }

  // Runs the route that the router picks for the target.
  Response get(const std::string& target) {
    Request request;
    request.target = target;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    auto match = root_.match(Method::get, request.path);
    if (match.kind != Router::Match::Kind::found) return Response::empty(404);
    request.set_params(std::move(match.params));
    return core::async_test::run(runtime_, match.route->handler(request), std::chrono::seconds(20));
  }

  // What the fake Modrinth received, in order, so tests can check exactly what was passed on.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  core::Runtime runtime_{2};
  FakeHttpServer server_;
  Router root_;
};

// With no query, the route still sends query, limit 20, offset 0 and index relevance. Empty
// category entries are dropped, the unknown token is not passed on, and the filters go as one JSON
// facets array, versions group first, percent-encoded.
TEST_F(ModrinthRoutesTest, SearchPassesTheQueryOnAndAnswersTheRecord) {
  server_.route("GET", "/v2/search", Reply::file(kData / "search.assembled.json", "application/json"));

  const auto plain = get("/api/modrinth/search");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.find("Content-Type"), "application/json");
  EXPECT_TRUE(plain.body.starts_with(R"({"hits":[{"project_id":"9uOewQZ0","slug":"cobbleemistuff",)")) << plain.body;
  EXPECT_TRUE(plain.body.ends_with(R"(],"total_hits":61})")) << plain.body;

  const auto filtered = get("/api/modrinth/search?categories=storage,,magic,&game_version=1.21.1&sort=newest"
                            "&limit=5&offset=40&token=x");
  EXPECT_EQ(filtered.status, 200);
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/v2/search?query=&limit=20&offset=0&index=relevance",
                           "/v2/search?query=&limit=5&offset=40&index=newest&facets="
                           "%5B%5B%22versions%3A1.21.1%22%5D%2C%5B%22categories%3Astorage%22%2C%22categories%3Amagic%22%5D%5D",
                       }));
}

// Ids that are empty after splitting on commas give [] without asking Modrinth. A missing ids
// parameter is a 400. A repeated id is passed on twice, as a JSON array.
TEST_F(ModrinthRoutesTest, ProjectsSplitTheirIdsAndAskNothingForNone) {
  server_.route("GET", "/v2/projects", Reply::file(kData / "projects_bulk_geyser.json", "application/json"));
  for (const auto* target : {"/api/modrinth/projects?ids=", "/api/modrinth/projects?ids=,,,"}) {
    SCOPED_TRACE(target);
    const auto none = get(target);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
  }
  EXPECT_TRUE(targets().empty());

  const auto missing = get("/api/modrinth/projects");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string: ")) << missing.body;

  const auto some = get("/api/modrinth/projects?ids=wKkoqHrH,,wKkoqHrH");
  EXPECT_EQ(some.status, 200);
  EXPECT_TRUE(some.body.starts_with(R"([{"id":"wKkoqHrH","slug":"geyser",)")) << some.body;
  EXPECT_EQ(targets(), std::vector<std::string>{"/v2/projects?ids=%5B%22wKkoqHrH%22%2C%22wKkoqHrH%22%5D"});
}

// The id segment is decoded and encoded again, so a%2Fb reaches Modrinth as one segment and not as
// a/b. The versions route asks Modrinth's /version. The query and limit parameters are not passed
// on, and a limit that is not a number is refused with 400 before any request, which is why only
// four targets appear.
TEST_F(ModrinthRoutesTest, ProjectRoutesUseTheDecodedPathSegment) {
  server_.route("GET", "/v2/project/a%2Fb", Reply::file(kData / "project_discordsrv.json", "application/json"));
  server_.route("GET", "/v2/project/a%2Fb/members", Reply::file(kData / "project_members.assembled.json"));
  server_.route("GET", "/v2/project/a%2Fb/version",
                Reply::file(kData / "project_fALzjamp_versions_fabric_1.21.1.json", "application/json"));

  EXPECT_EQ(get("/api/modrinth/project/a%2Fb").status, 200);
  const auto members = get("/api/modrinth/project/a%2Fb/members");
  EXPECT_EQ(members.status, 200);
  // The members answer was served without a content type and still reads; the body is the record
  // written back, not the raw file.
  EXPECT_EQ(members.body, R"([{"role":"Member","user":{"username":"my_user",)"
                          R"("avatar_url":"https://avatars.githubusercontent.com/u/11223344?v=1"}}])");
  EXPECT_EQ(get("/api/modrinth/project/a%2Fb/versions").status, 200);
  EXPECT_EQ(get("/api/modrinth/project/a%2Fb/versions?loader=fabric&game_version=1.21.1&query=x&limit=3").status,
            200);
  EXPECT_EQ(get("/api/modrinth/project/a%2Fb/versions?limit=lots").status, 400);
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/v2/project/a%2Fb",
                           "/v2/project/a%2Fb/members",
                           "/v2/project/a%2Fb/version",
                           "/v2/project/a%2Fb/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D",
                       }));
}

// Byte sequences that are not valid UTF-8, whether the bad bytes are alone or part of a longer
// segment, are refused with 400 on every project route before anything is sent.
TEST_F(ModrinthRoutesTest, AnIdThatIsNotUtf8IsRefusedBeforeModrinthIsAsked) {
  server_.route("GET", "/v2/project/%C3%A9", Reply::file(kData / "project_discordsrv.json", "application/json"));
  for (const char* route : {"/api/modrinth/project/%FF", "/api/modrinth/project/%FF/members",
                            "/api/modrinth/project/%FF/versions", "/api/modrinth/project/a%C3/versions?loader=x",
                            "/api/modrinth/project/%ED%A0%80"}) {
    SCOPED_TRACE(route);
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Invalid URL: Invalid UTF-8 in `id`");
  }
  EXPECT_TRUE(targets().empty());
  // Text that is UTF-8 passes on.
  EXPECT_EQ(get("/api/modrinth/project/%C3%A9").status, 200);
}

// A non-success status from Modrinth and a failure to connect both answer 502 as text, with the
// client's error message as the body.
TEST_F(ModrinthRoutesTest, ModrinthFailuresAnswerBadGatewayWithTheClientText) {
  server_.route("GET", "/v2/project/nope", Reply::text(404, "not found"));
  const auto missing = get("/api/modrinth/project/nope");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.headers.find("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "HTTP status client error (404 Not Found) for url (" + server_.url("/v2/project/nope") + ")");

  // The server in this block is destroyed when the block ends, so its base stays as an address
  // with nothing serving it.
  std::string base;
  {
    FakeHttpServer gone;
    base = gone.url("/v2");
  }
  use_base(base);
  // Each route paired with the address under the base that the error message should name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/modrinth/search?query=a", "/search?query=a&limit=20&offset=0&index=relevance"},
      {"/api/modrinth/projects?ids=x", "/projects?ids=%5B%22x%22%5D"},
      {"/api/modrinth/project/x", "/project/x"},
      {"/api/modrinth/project/x/members", "/project/x/members"},
      {"/api/modrinth/project/x/versions", "/project/x/version"},
  };
  for (const auto& [route, address] : cases) {
    SCOPED_TRACE(route);
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "error sending request for url (" + base + address + ")");
  }
}

}  // namespace
}  // namespace hq::web::routes
