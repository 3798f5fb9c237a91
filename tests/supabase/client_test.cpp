// The registry client against a fake registry on loopback: the exact request,
// the answers it takes for success, the failure sentences, and the limits.

#include "supabase/client.hpp"

#include "core/clock.hpp"
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hq::supabase {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs SupabaseClient against a FakeHttpServer on loopback, with a ManualClock fixed at
// sample_time so the last_seen field of the request body is predictable. The Registry fixture
// builds a fresh client per call with the fake's URL, the key "anon-key" and the shared clock, and
// upsert blocks on a one-thread runtime until the request settles. The fake records each request,
// so the tests check the exact method, headers and body as well as which statuses count as
// success. The free functions for address checks, log escaping and time formatting are tested
// directly, and this helper loads response bodies from tests/supabase/data (a missing file gives
// an empty string).
std::string fixture(const char* name) {
  std::ifstream in(fs::path(HQ_SOURCE_DIR) / "tests/supabase/data" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 2026-08-17T14:10:34.123Z
std::chrono::system_clock::time_point sample_time() {
  // The time is built from calendar parts plus durations, so it is in UTC regardless of the
  // machine's time zone.
  return std::chrono::sys_days{std::chrono::year{2026} / 8 / 17} + 14h + 10min + 34s + 123ms;
}

// port is left at its default, which the body test expects to be 8080.
HostRow sample_row() {
  HostRow row;
  row.host_name = "DESKTOP-1234";
  row.id = "0b6f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f";
  row.local_ip = "192.168.1.20";
  row.mdns_hostname = "hollowquill.local";
  return row;
}

class Registry : public ::testing::Test {
 protected:
  SupabaseClient client(std::chrono::milliseconds timeout = 2s) {
    ClientOptions options;
    options.timeout = timeout;
    options.clock = clock_;
    return SupabaseClient(registry_.base_url(), "anon-key", options);
  }
  core::Status upsert(const SupabaseClient& registry, std::string token = "user-token") {
    return runtime_.block_on(registry.upsert_host(std::move(token), sample_row()));
  }

  test::FakeHttpServer registry_;
  core::Runtime runtime_{1};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(sample_time());
};

// The body's keys come out in alphabetical order, and last_seen keeps the milliseconds of the
// fixed clock with a "+00:00" offset.
TEST_F(Registry, SendsTheRowWithTheKeyAndTheUsersToken) {
  registry_.route("POST", "/rest/v1/hosts", test::Reply::text(201, ""));
  const auto sent = upsert(client());
  ASSERT_TRUE(sent) << sent.error().message;

  const auto requests = registry_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/rest/v1/hosts");
  EXPECT_EQ(request.header("apikey"), "anon-key");
  EXPECT_EQ(request.header("authorization"), "Bearer user-token");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(request.body,
            R"({"host_name":"DESKTOP-1234","id":"0b6f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f",)"
            R"("last_seen":"2026-08-17T14:10:34.123+00:00","local_ip":"192.168.1.20",)"
            R"("mdns_hostname":"hollowquill.local","port":8080})");
}

// One client is reused while the fake's route changes between cases. A failure message reads
// "supabase upsert_host failed (<code> <reason>): <body>", and an empty body leaves the trailing
// ": ".
TEST_F(Registry, TakesEvery2xxAndNamesEveryOtherStatusWithItsBody) {
  const auto registry = client();
  for (int status : {200, 201, 204}) {
    registry_.route("POST", "/rest/v1/hosts", test::Reply::text(status, ""));
    EXPECT_TRUE(upsert(registry)) << status;
  }
  struct Case {
    test::Reply reply;
    std::string sentence;
  };
  const Case refused[] = {
      {test::Reply::json(fixture("rest_v1.response.401.jwt_expired.json"), 401),
       "supabase upsert_host failed (401 Unauthorized): " + fixture("rest_v1.response.401.jwt_expired.json")},
      {test::Reply::json(R"({"code":"23505"})", 409), R"(supabase upsert_host failed (409 Conflict): {"code":"23505"})"},
      {test::Reply::text(500, ""), "supabase upsert_host failed (500 Internal Server Error): "},
  };
  for (const auto& c : refused) {
    registry_.route("POST", "/rest/v1/hosts", c.reply);
    const auto sent = upsert(registry);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, c.sentence);
  }
}

// A 300 ms timeout against a 60 s delay must fail well inside the 10 s bound. A 307 is then
// neither followed nor treated as success.
TEST_F(Registry, GivesUpOnARegistryThatNeverAnswersAndFollowsNoRedirect) {
  auto stalled = test::Reply::text(201, "");
  stalled.delay_before_headers = 60s;
  registry_.route("POST", "/rest/v1/hosts", stalled);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(upsert(client(300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

  registry_.route("POST", "/rest/v1/hosts", test::Reply::redirect(registry_.url("/elsewhere"), 307));
  registry_.route("POST", "/elsewhere", test::Reply::text(201, ""));
  // Clearing here makes the count cover only the redirected attempt: one request means /elsewhere
  // was never fetched.
  registry_.clear_requests();
  EXPECT_FALSE(upsert(client()));
  EXPECT_EQ(registry_.requests().size(), 1u);
}

TEST(CloudAddress, OnlyHttpsOrThisMachine) {
  for (const char* allowed : {"https://abc.supabase.co", "http://127.0.0.1:5432", "http://localhost:9", "http://[::1]:80"}) {
    EXPECT_FALSE(cloud_address_refusal(allowed)) << allowed;
  }
  for (const char* refused : {"http://abc.supabase.co", "http://127.0.0.1.example.com", "ftp://x", "abc.supabase.co", ""}) {
    EXPECT_TRUE(cloud_address_refusal(refused)) << refused;
  }
}

TEST(LogSafe, EscapesControlsAndCutsWholeLetters) {
  // Control characters become "\x" with two lowercase hex digits, while printable text around
  // them, such as "[31m", is kept.
  EXPECT_EQ(log_safe("line\r\nnext\x1b[31m"), "line\\x0d\\x0anext\\x1b[31m");
  // The 199 ASCII letters are followed by a two-byte "ä": the expected output keeps the letter
  // whole, drops "tail" and appends an ellipsis.
  const std::string long_text = std::string(199, 'a') + "\xc3\xa4" + "tail";
  EXPECT_EQ(log_safe(long_text), std::string(199, 'a') + "\xc3\xa4" + "…");
}

// The fraction is written only when present and at the precision needed: none, three digits for
// milliseconds, six for microseconds.
TEST(RegistryTime, WritesTheOffsetAndOnlyAFractionThatIsThere) {
  const auto second = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h;
  EXPECT_EQ(registry_time(second), "2026-12-15T10:00:00+00:00");
  EXPECT_EQ(registry_time(second + 500ms), "2026-12-15T10:00:00.500+00:00");
  EXPECT_EQ(registry_time(second + 1us), "2026-12-15T10:00:00.000001+00:00");
}

}  // namespace
}  // namespace hq::supabase
