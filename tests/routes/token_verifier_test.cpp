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

std::string fixture(const char* name) {
  std::ifstream in(fs::path(HQ_SOURCE_DIR) / "tests/routes/data" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HttpTokenVerifier, AsksTheServiceAndGivesTheUserId) {
  test::FakeHttpServer auth;
  core::Runtime runtime(1);
  HttpTokenVerifier verifier({auth.base_url(), "anon-key"}, 500ms);

  auth.route("GET", "/auth/v1/user", test::Reply::json(fixture("auth_v1_user.200.json")));
  auto accepted = runtime.block_on(verifier.verify("token-1"));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, "221a76c3-2e71-4c2c-acc6-2861299eb23e");
  const auto sent = auth.requests().back();
  EXPECT_EQ(sent.header("apikey"), "anon-key");
  EXPECT_EQ(sent.header("authorization"), "Bearer token-1");

  struct Case {
    const char* name;
    test::Reply reply;
  };
  auto stalled = test::Reply::json("{}");
  stalled.delay_before_headers = 2s;
  const Case refused[] = {
      {"expired", test::Reply::json(fixture("auth_v1_user.403.json"), 403)},
      {"wrong key", test::Reply::json(fixture("gateway.401.json"), 401)},
      {"no id", test::Reply::json(R"({"aud":"authenticated"})")},
      {"not json", test::Reply::text(200, "<html>")},
      {"too slow", stalled},
  };
  for (const auto& c : refused) {
    auth.route("GET", "/auth/v1/user", c.reply);
    const auto outcome = runtime.block_on(verifier.verify("token-1"));
    EXPECT_FALSE(outcome) << c.name;
  }
}

}  // namespace
}  // namespace hq::web
