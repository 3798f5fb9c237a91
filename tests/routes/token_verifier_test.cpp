// The token verifier against a fake authentication service on loopback.

#include "web/token_verifier_http.hpp"

#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a fixture from tests/routes/data in the source tree in binary mode, so the reply body
// keeps the file's exact bytes.
std::string fixture(const char* name) {
  std::ifstream in(fs::path(HQ_SOURCE_DIR) / "tests/routes/data" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HttpTokenVerifier, AsksTheServiceAndGivesTheUserId) {
  test::FakeHttpServer auth;
  core::Runtime runtime(1);
  // The 500ms limit is what makes the "too slow" case fail: that reply holds its headers back for
  // 2s.
  HttpTokenVerifier verifier({auth.base_url(), "anon-key"}, 500ms);

  // The user id expected below is the one in this 200 fixture, so the two must change together.
  auth.route("GET", "/auth/v1/user", test::Reply::json(fixture("auth_v1_user.200.json")));
  auto accepted = runtime.block_on(verifier.verify("token-1"));
  ASSERT_EQ(accepted.kind, TokenVerdict::Kind::accepted) << accepted.reason;
  EXPECT_EQ(accepted.user_id, "221a76c3-2e71-4c2c-acc6-2861299eb23e");
  // The fake server records every request, and the last one is this verify: the key must go in the
  // apikey header and the token as a Bearer authorization.
  const auto sent = auth.requests().back();
  EXPECT_EQ(sent.header("apikey"), "anon-key");
  EXPECT_EQ(sent.header("authorization"), "Bearer token-1");
}

// Only a 401 or 403 says the token is no good; every other answer that is
// not the user record says nothing about it. Redirects are not followed, so
// the token and the key never reach another address.
TEST(HttpTokenVerifier, RefusesOnlyFor401And403AndFollowsNoRedirect) {
  test::FakeHttpServer auth;
  // This second server answers as the user record, so any redirect that was followed here would
  // turn into an accepted verdict; the check at the end expects it never saw a request.
  test::FakeHttpServer elsewhere;
  elsewhere.route("GET", "/auth/v1/user", test::Reply::json(fixture("auth_v1_user.200.json")));
  core::Runtime runtime(1);
  HttpTokenVerifier verifier({auth.base_url(), "anon-key"}, 500ms);

  struct Case {
    const char* name;
    test::Reply reply;
    TokenVerdict::Kind kind;
  };
  // The stalled reply is the good user record, sent only after a 2s delay; past the 500ms limit it
  // must come out unavailable and not accepted.
  auto stalled = test::Reply::json(fixture("auth_v1_user.200.json"));
  stalled.delay_before_headers = 2s;
  const Case cases[] = {
      {"expired", test::Reply::json(fixture("auth_v1_user.403.json"), 403), TokenVerdict::Kind::refused},
      {"wrong key", test::Reply::json(fixture("gateway.401.json"), 401), TokenVerdict::Kind::refused},
      {"no id", test::Reply::json(R"({"aud":"authenticated"})"), TokenVerdict::Kind::unavailable},
      {"not json", test::Reply::text(200, "<html>"), TokenVerdict::Kind::unavailable},
      {"too slow", stalled, TokenVerdict::Kind::unavailable},
      {"server error", test::Reply::text(503, "upstream"), TokenVerdict::Kind::unavailable},
      {"rate limited", test::Reply::json(R"({"msg":"too many requests"})", 429), TokenVerdict::Kind::unavailable},
      {"not found", test::Reply::text(404, "no route"), TokenVerdict::Kind::unavailable},
      {"redirect elsewhere", test::Reply::redirect(elsewhere.url("/auth/v1/user")), TokenVerdict::Kind::unavailable},
      {"redirect on the same host", test::Reply::redirect(auth.url("/moved"), 307), TokenVerdict::Kind::unavailable},
      {"redirect without a location", test::Reply::text(302, ""), TokenVerdict::Kind::unavailable},
  };
  // /moved also answers with the user record, so following the same-host 307 would succeed; the
  // final check expects it was never asked.
  auth.route("GET", "/moved", test::Reply::json(fixture("auth_v1_user.200.json")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts its own reply on the same path, and one verifier and runtime serve all of the
    // cases in turn.
    auth.route("GET", "/auth/v1/user", c.reply);
    const auto outcome = runtime.block_on(verifier.verify("token-1"));
    EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
    // No verdict other than accepted carries a user id.
    EXPECT_TRUE(outcome.user_id.empty());
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  EXPECT_EQ(auth.request_count("/moved"), 0u);
}

}  // namespace
}  // namespace hq::web
