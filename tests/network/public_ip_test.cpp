// The public address look-ups against three loopback echo services.

#include "server/network/public_ip.hpp"

#include "core/runtime.hpp"
#include "network/network_support.hpp"
#include "server/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hq::server::upnp {
namespace {

using server::testing::EchoServices;
using server::testing::run;
using server::testing::too_late;
using test::Reply;
using namespace std::chrono_literals;

// The limit for each service in these tests. Kept short so that three time-outs in a row stay
// within seconds.
constexpr auto kLimit = 500ms;

class PublicAddress : public ::testing::Test {
 protected:
  // first_ipv4 gives the first valid IPv4 address in service order; answers gives every answer the
  // services return.
  std::optional<std::string> first_ipv4() { return run(runtime_, public_ipv4(echo_.base_urls(), kLimit)); }
  std::vector<std::string> answers(std::chrono::milliseconds limit = kLimit) {
    return run(runtime_, public_ipv4_answers(echo_.base_urls(), limit));
  }

  core::Runtime runtime_;
  EchoServices echo_;
};

TEST_F(PublicAddress, FirstAddressInOrderAndNoFurtherRequests) {
  // The trailing newline is trimmed. Services 1 and 2 then get no request, which shows the search
  // stops at the first address.
  echo_.answer(0, Reply::text(200, "203.0.113.7\n"));
  echo_.answer(1, Reply::text(200, "198.51.100.1"));
  echo_.answer(2, Reply::text(200, "198.51.100.2"));
  EXPECT_EQ(first_ipv4(), "203.0.113.7");
  EXPECT_EQ(echo_.service(1).requests().size(), 0U);
  EXPECT_EQ(echo_.service(2).requests().size(), 0U);
}

TEST_F(PublicAddress, SkipsTimeOutsAndJunkWithinTheTimeLimit) {
  struct Case {
    const char* name;
    Reply first;
    Reply second;
    Reply third;
    std::optional<std::string> expected;
  };
  // Only a dotted-decimal IPv4 body counts, whatever the status, so the 404 counts. HTML, IPv6, an
  // empty 500 and the forms "0x7f.1", "1" and "1.2.3.4.5" are skipped.
  const std::vector<Case> cases = {
      {"time-out, HTML, address", too_late(60s), Reply::text(200, "<html><body>Bad gateway</body></html>", "text/html"),
       Reply::text(200, "198.51.100.4"), "198.51.100.4"},
      {"IPv6 is skipped", Reply::text(200, "2001:db8::7\n"), Reply::text(200, "198.51.100.4"),
       Reply::text(200, "198.51.100.5"), "198.51.100.4"},
      {"a 404 with an address counts", Reply::text(404, "198.51.100.9"), Reply::text(200, "198.51.100.4"),
       Reply::text(200, "198.51.100.5"), "198.51.100.9"},
      {"forms inet_aton takes but dotted decimal does not", Reply::text(200, "0x7f.1"), Reply::text(200, "1"),
       Reply::text(200, "1.2.3.4.5"), std::nullopt},
      {"all fail", too_late(60s), Reply::text(500, ""), too_late(60s), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    echo_.answer(0, c.first);
    echo_.answer(1, c.second);
    echo_.answer(2, c.third);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first_ipv4(), c.expected);
    // Three services in turn, each bounded by the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * kLimit + 5s);  // a late answer takes 60 s
  }
  // The middle service is asked at /ip, as EchoServices routes it.
  EXPECT_EQ(echo_.service(1).requests().front().path, "/ip");
}

TEST_F(PublicAddress, AnswersAreAllKeptInServiceOrder) {
  // The third answers first and the first last; all three are asked at once:
  // none answers before all three have been asked, so that asking them one
  // after another would see no answer within the limit.
  Reply slow = Reply::text(200, "2001:db8::7\n");
  // With these delays, service 2 answers first, service 1 after 600 ms and service 0 last after
  // 800 ms. The result must still be in service order.
  slow.delay_before_headers = 800ms;
  Reply middle = Reply::text(404, "<html>not here</html>");
  middle.delay_before_headers = 600ms;
  std::mutex mutex;
  std::condition_variable arrived;
  int asked = 0;
  // Each handler blocks until three requests have arrived (for up to 10 s), so any answer at all
  // proves the three were asked at once.
  const auto once_all_asked = [&](Reply reply) {
    return [&mutex, &arrived, &asked, reply](const test::RecordedRequest&) {
      std::unique_lock lock(mutex);
      ++asked;
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return asked >= 3; });
      return reply;
    };
  };
  echo_.service(0).route("GET", "/", once_all_asked(slow));
  echo_.service(1).route("GET", "/ip", once_all_asked(middle));
  echo_.service(2).route("GET", "/", once_all_asked(Reply::text(200, " 203.0.113.7\r\n")));
  // The raw bodies are kept, trimmed of the leading space and the "\r\n", including the IPv6
  // address, the HTML and the 404 body.
  EXPECT_EQ(answers(5s), (std::vector<std::string>{"2001:db8::7", "<html>not here</html>", "203.0.113.7"}));

  // too_late's default of 3000 ms is past the 500 ms limit, so only service 1's answer is kept.
  echo_.answer(0, too_late());
  echo_.answer(1, Reply::text(200, "203.0.113.7"));
  echo_.answer(2, too_late());
  EXPECT_EQ(answers(), std::vector<std::string>{"203.0.113.7"});

  echo_.answer(1, too_late());
  // With all three late, no answers remain.
  EXPECT_TRUE(answers().empty());
}

}  // namespace
}  // namespace hq::server::upnp
