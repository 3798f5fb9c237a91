/*
 * Tests download_to_file and the minimum-rate rule behind provisioning downloads. A local helper
 * runs one task to completion on a single-thread runtime. The download test follows a redirect
 * chain to a file, then checks that an error status leaves the earlier file untouched. The rate
 * test feeds cumulative byte counts to a RateWatch four times per simulated second and records the
 * first second it reports too slow.
 */
#include "server/provisioning/download.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace hq::server::download {
namespace {

using test::FakeHttpServer;
using test::Reply;

core::Status run(core::Task<core::Status> task) {
  core::Runtime runtime(1);
  // block_on returns the wrapping coroutine's result as an optional; dereferencing it yields the
  // download's status.
  return *runtime.block_on([&]() -> core::Task<std::optional<core::Status>> { co_return co_await std::move(task); }());
}

TEST(DownloadToFile, StoresTheFinalBodyOrReportsTheStatus) {
  FakeHttpServer server;
  // Two redirects come before the file, so only the final body may be stored.
  server.redirect_chain("/server.jar", 2, Reply::file(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
  server.route("GET", "/gone.jar", Reply::text(503, "<html>maintenance</html>", "text/html"));
  test::TempDir dir;

  ASSERT_TRUE(run(download_to_file(server.url("/server.jar"), dir / "server.jar")).ok());
  EXPECT_EQ(dir.read("server.jar"), dir.read(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
  // Plain downloads send no User-Agent, unlike the Bedrock requests.
  EXPECT_FALSE(server.requests().front().header("User-Agent").has_value());

  const auto failed = run(download_to_file(server.url("/gone.jar"), dir / "server.jar"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "HTTP status server error (503 Service Unavailable) for url (" + server.url("/gone.jar") + ")");
  // The failed request left the file from the first download in place.
  EXPECT_EQ(dir.read("server.jar"), dir.read(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
}

// The rule every provisioning download keeps, with its real numbers: the
// average over the last 60 s must reach 4 KiB/s, whatever came before.
TEST(DownloadBounds, TheRateRuleEndsWhatStaysUnder4KiBPerSecondOver60Seconds) {
  using namespace std::chrono_literals;
  using Clock = core::http::RateWatch::Clock;
  const Settings defaults;
  // 512 << 20 is 512 MiB for jars, and 1 << 30 is 1 GiB for archives.
  EXPECT_EQ(defaults.jar_ceiling, std::uint64_t{512} << 20);
  EXPECT_EQ(defaults.archive_ceiling, std::uint64_t{1} << 30);
  EXPECT_EQ(core::http::describe(defaults.download_minimum_rate), "4 KiB/s over 60 s");

  // Bytes received by each second since the start, for 10 minutes.
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint64_t second)> received;
    std::optional<std::uint64_t> ends_at;  // the first second the rule ends it
  };
  // The threshold is 4096 × 60 = 245760 bytes per window. At 4000 B/s, 240000 bytes by second 60
  // falls short, so the rule ends it there. 10 MiB at second 1 leaves the window at second 61. The
  // bursts give 6 × 20480 = 122880 by second 60. The fast-then-slow case still counts the last
  // fast second at 359, but only 120 bytes at 360.
  const Case cases[] = {
      {"a jar dripping 2 bytes a second", [](std::uint64_t t) { return 2 * t; }, 60},
      {"exactly 4 KiB/s", [](std::uint64_t t) { return 4096 * t; }, std::nullopt},
      {"a little under 4 KiB/s", [](std::uint64_t t) { return 4000 * t; }, 60},
      {"nothing for 50 s, then 1 MiB/s", [](std::uint64_t t) { return t < 50 ? 0 : (t - 50) << 20; }, std::nullopt},
      {"10 MiB at once, then nothing", [](std::uint64_t t) { return t == 0 ? 0 : std::uint64_t{10} << 20; }, 61},
      // 20 KiB every 10 s: bursts a per-second check would let pass.
      {"bursts averaging 2 KiB/s", [](std::uint64_t t) { return (t / 10) * 20480; }, 60},
      {"fast for 5 minutes, then 2 bytes a second",
       [](std::uint64_t t) { return t <= 300 ? t << 20 : (std::uint64_t{300} << 20) + 2 * (t - 300); }, 360},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    // Each case gets a fresh watch started at the same instant.
    core::http::RateWatch watch(defaults.download_minimum_rate, start);
    std::optional<std::uint64_t> ended;
    // The simulation runs for up to 600 s and stops at the first second the rule fires.
    for (std::uint64_t second = 0; second <= 600 && !ended; ++second) {
      // Checked several times a second, as the transfer does.
      for (const auto part : {0ms, 250ms, 500ms, 750ms}) {
        if (watch.too_slow(c.received(second), start + std::chrono::seconds(second) + part)) {
          ended = second;
          break;
        }
      }
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
  }
}

}  // namespace
}  // namespace hq::server::download
