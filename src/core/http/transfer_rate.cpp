/*
 * Formats MinimumRate rules for messages and checks one transfer against a rule with RateWatch.
 * RateWatch records (time, bytes) samples no more often than once per step, which is a 64th of the
 * window, so about 64 samples are kept. too_slow drops samples that are no longer needed and
 * compares the bytes received since the window's base sample against the floor.
 */
#include "core/http/transfer_rate.hpp"

#include <algorithm>

namespace hq::core::http {
namespace {

// A window is remembered in about this many samples.
constexpr int kSamplesPerWindow = 64;

}  // namespace

std::string duration_text(std::chrono::milliseconds duration) {
  // For example, 2000 ms gives "2 s" and 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string describe(const MinimumRate& rate) {
  std::string speed = rate.bytes_per_second % 1024 == 0 && rate.bytes_per_second != 0
                          ? std::to_string(rate.bytes_per_second / 1024) + " KiB/s"
                          : std::to_string(rate.bytes_per_second) + " bytes/s";
  return speed + " over " + duration_text(rate.window);
}

RateWatch::RateWatch(MinimumRate rule, Clock::time_point start)
    : rule_(rule),
      step_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(rule.window) / kSamplesPerWindow,
                                      std::chrono::milliseconds(1))) {
  samples_.emplace_back(start, 0);
}

bool RateWatch::too_slow(std::uint64_t received, Clock::time_point now) {
  if (now - samples_.back().first >= step_) samples_.emplace_back(now, received);
  const Clock::time_point window_start = now - rule_.window;
  // Keep the newest sample at or before the window's start as its base.
  while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
  const auto& [base_time, base_bytes] = samples_.front();
  if (base_time > window_start) return false;  // not one whole window yet
  // min keeps the difference at 0 instead of wrapping if received is below the base count.
  const std::uint64_t got = received - std::min(received, base_bytes);
  const auto window_ms = static_cast<std::uint64_t>(rule_.window.count());
  // Integer math without division: at 4096 B/s over 60000 ms, fewer than 245760 bytes since the
  // base is too slow.
  return got * 1000 < rule_.bytes_per_second * window_ms;
}

}  // namespace hq::core::http
