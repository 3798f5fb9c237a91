#pragma once
// The slowest a download may go: its average rate over any whole window (60 s
// for the server software, runtimes and packages) must reach a floor, so a
// service that drips bytes just fast enough to pass the stall limit still
// ends. The average counts from the start of the transfer, waiting for the
// answer included, and slides: a fast start does not pay for a slow rest.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace hq::core::http {

struct MinimumRate {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{std::chrono::seconds(60)};
};

// "4 KiB/s over 60 s"; the rate in KiB when it is a whole number of them.
std::string describe(const MinimumRate& rate);
// "30 s", or "500 ms" for a time that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration);

// Watches one transfer against a MinimumRate. The clock is passed in, so the
// rule can be checked without waiting.
class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  RateWatch(MinimumRate rule, Clock::time_point start);

  // Whether the transfer, with `received` bytes by `now`, got fewer than the
  // rule's rate times its window during the last whole window. Always false
  // before one window has passed. Calls must come with `now` not decreasing.
  bool too_slow(std::uint64_t received, Clock::time_point now);

 private:
  MinimumRate rule_;
  Clock::duration step_;
  // (time, bytes by then), oldest first; the first one lies at or before
  // the start of the current window once a window has passed.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace hq::core::http
