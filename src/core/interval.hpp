#pragma once
// A periodic timer on a replaceable clock.
//
//   Interval ticks(std::chrono::seconds(3), FirstTick::immediately);
//   for (;;) { co_await ticks.tick(); ... }
//
// Ticks are due at fixed instants, start + k * period, counted from the
// timer's creation. Ticks that fell due while the owner was busy are not
// skipped: the next tick() calls return at once, one per missed tick, until
// the timer has caught up. An aborted tick() consumes no tick.

#include "core/clock.hpp"

#include <memory>

namespace hq::core {

enum class FirstTick {
  immediately,   // the first tick is due at creation
  after_period,  // the first tick is due one period after creation
};

class Interval {
 public:
  // `period` must be positive.
  Interval(Clock::Duration period, FirstTick first, std::shared_ptr<Clock> clock = default_clock());

  // Waits until the next tick is due and returns the instant it was due at.
  Task<Clock::TimePoint> tick();

  Clock::Duration period() const noexcept { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

}  // namespace hq::core
