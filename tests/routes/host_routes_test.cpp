// The host registration route through the real server, against a fake cloud
// service on loopback that answers both the authentication look-up and the
// registry.

#include "web/routes_host.hpp"

#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "supabase/discovery.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "web/token_verifier_http.hpp"
#include "web/web_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
using server::testing::run;

// The two account ids the fake authentication look-up answers with, one for each known bearer
// token; the tests compare the host's owner against them.
constexpr std::string_view kAccountA = "221a76c3-2e71-4c2c-acc6-2861299eb23e";
constexpr std::string_view kAccountB = "9d0e52f1-6a3b-4f7c-8e21-5b4c3d2e1f00";

// Each test calls start() before sending anything, since start() builds the state, the access
// control and the web server, which carries only the host routes under /api, beside a fake cloud
// service on loopback.
class HostRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake look-up maps "Bearer token-a" and "Bearer token-b" to the two accounts; any other
    // token, or a missing header (read as empty), gets a 403 shaped like a rejected JWT.
    cloud_.route("GET", "/auth/v1/user", [](const test::RecordedRequest& request) {
      const auto token = request.header("authorization").value_or("");
      if (token == "Bearer token-a") return test::Reply::json(R"({"id":")" + std::string(kAccountA) + R"("})");
      if (token == "Bearer token-b") return test::Reply::json(R"({"id":")" + std::string(kAccountB) + R"("})");
      return test::Reply::json(R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT"})", 403);
    });
    // The registry accepts every upsert with an empty 201 until a test routes it to another
    // answer.
    cloud_.route("POST", "/rest/v1/hosts", test::Reply::text(201, ""));
  }
  void TearDown() override {
    // The web server goes first; the two variables are then cleared so they do not leak into other
    // tests run in the same process.
    web_.reset();
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
  }

  void start(bool with_cloud) {
    // With the cloud, the settings point at the fake service; without it both variables are
    // removed, and the first test shows the route then answers 503.
    if (with_cloud) {
      ::setenv("SUPABASE_URL", cloud_.base_url().c_str(), 1);
      ::setenv("SUPABASE_ANON_KEY", "anon-key", 1);
    } else {
      ::unsetenv("SUPABASE_URL");
      ::unsetenv("SUPABASE_ANON_KEY");
    }
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    // value() assumes the state was created.
    state_ = run(runtime_, server::AppState::create(std::move(options))).value();
    std::shared_ptr<TokenVerifier> verifier;
    // A token verifier exists only when the state found cloud settings; otherwise access control
    // gets a null one.
    if (state_->cloud_settings()) verifier = std::make_shared<HttpTokenVerifier>(*state_->cloud_settings(), 2s);
    access_ = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), verifier);

    auto context = std::make_shared<routes::HostContext>();
    context->state = state_;
    context->access = access_;
    // The IP look-up fails on purpose, which the upsert shows as an empty local_ip, and the
    // computer name is fixed so the upsert body can be matched exactly.
    context->local_ipv4 = [] { return core::Result<std::string>(core::Error("no default route")); };
    context->computer_name = [] { return std::string("DESKTOP-1234"); };
    Router api;
    routes::add_host_routes(api, context);
    Router root;
    // Nesting under /api gives the route its full path, /api/host/register-device.
    root.nest("/api", api);
    web_ = std::make_unique<testing::TestServer>(root, access_, std::nullopt);
  }

  // The token goes into the JSON body unescaped, so a test can put JSON escapes such as \r\n in
  // it; the Authorization header carries the separate bearer, token-a unless told otherwise.
  testing::Reply register_with(const std::string& token, const std::string& bearer = "token-a") {
    return testing::send(web_->port(), "POST", "/api/host/register-device",
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}},
                         R"({"access_token":")" + token + R"("})");
  }
  // The device access token the state has stored, or nullopt when none is.
  std::optional<std::string> stored_token() { return run(runtime_, state_->device_access_token()); }

  test::TempDir temp_;
  test::FakeHttpServer cloud_;
  core::Runtime runtime_{2};
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<AccessControl> access_;
  std::unique_ptr<testing::TestServer> web_;
};

// The malformed body is answered 422 even without cloud settings or an Authorization header, so
// the body is read before the missing configuration is reported; the fake cloud is never called.
TEST_F(HostRegistration, WithoutCloudSettingsRefusesAfterReadingTheBody) {
  start(false);
  const auto refused = register_with("token-a");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Supabase is not configured on this host");
  const auto malformed = testing::send(web_->port(), "POST", "/api/host/register-device",
                                       {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(malformed.status, 422);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(HostRegistration, FirstTrustedAccountOwnsTheHostAndOthersAreRefused) {
  start(true);
  const auto registered = register_with("token-a");
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, "");
  EXPECT_FALSE(registered.header("content-type"));
  // The first trusted account becomes the owner, and its token is stored.
  EXPECT_EQ(stored_token(), "token-a");
  EXPECT_EQ(access_->owner(), std::string(kAccountA));

  // The upsert is the last request the fake recorded; its body is checked in two pieces, host_name
  // and id first, then local_ip, mdns_hostname and port.
  const auto upserts = cloud_.requests();
  const auto& upsert = upserts.back();
  EXPECT_EQ(upsert.path, "/rest/v1/hosts");
  EXPECT_EQ(upsert.header("authorization"), "Bearer token-a");
  EXPECT_NE(upsert.body.find(R"({"host_name":"DESKTOP-1234","id":")" + state_->host_id() + R"(",)"),
            std::string::npos)
      << upsert.body;
  EXPECT_NE(upsert.body.find(R"("local_ip":"","mdns_hostname":"hollowquill.local","port":8080})"),
            std::string::npos)
      << upsert.body;

  // Another account, even from this machine, may not take the host over.
  const auto other = register_with("token-b", "token-b");
  // A second account with a valid token is refused 403 and changes neither the stored token nor
  // the owner.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "this host belongs to another account");
  EXPECT_EQ(stored_token(), "token-a");
  EXPECT_EQ(access_->owner(), std::string(kAccountA));
}

TEST_F(HostRegistration, RefusalsLeaveTheStoredTokenAsItWas) {
  start(true);
  ASSERT_EQ(register_with("token-a").status, 200);

  // The JSON escape decodes to a real CR LF inside the token, which is refused with 400.
  const auto injected = register_with("token-a\\r\\nX-Extra: 1");
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.body, "the access token must not contain control characters");

  // Routing the registry to a 401 makes the upsert fail; the route answers 502 and passes the
  // upstream status and body through in its message.
  cloud_.route("POST", "/rest/v1/hosts",
               test::Reply::json(R"({"code":"PGRST301","details":null,"hint":null,"message":"JWT expired"})", 401));
  const auto expired = register_with("token-a");
  EXPECT_EQ(expired.status, 502);
  EXPECT_EQ(expired.body,
            R"(supabase upsert_host failed (401 Unauthorized): {"code":"PGRST301","details":null,"hint":null,"message":"JWT expired"})");

  // A body token the fake does not know, while the registry still answers 401, also ends in 502,
  // and the stored token stays token-a.
  const auto unknown = register_with("token-x");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(stored_token(), "token-a");
}

}  // namespace
}  // namespace hq::web
