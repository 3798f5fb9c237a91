#pragma once
// A UTC instant with nanosecond precision. Written as RFC 3339 text in UTC
// ("2024-05-01T18:03:07Z", with 3, 6 or 9 fraction digits when needed); read
// from RFC 3339 text with any offset.

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace hq::codec {

class Timestamp {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  Timestamp() = default;  // 1970-01-01T00:00:00Z
  explicit Timestamp(TimePoint time) : time_(time) {}

  static Timestamp now() { return Timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now())); }
  // Fails with the reason alone ("input contains invalid characters", ...).
  static core::Result<Timestamp> parse(std::string_view text);

  std::string to_string() const;
  TimePoint time() const { return time_; }

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  TimePoint time_{};
};

}  // namespace hq::codec
