/*
 * next_ holds the next due instant. Each tick sleeps on the clock until that instant and only then
 * moves next_ forward by exactly one period. Late ticks therefore return at once until the timer
 * catches up, and an aborted sleep leaves next_ unchanged.
 */
#include "core/interval.hpp"

#include <stdexcept>

namespace hq::core {

Interval::Interval(Clock::Duration period, FirstTick first, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), period_(period) {
  if (period_ <= Clock::Duration::zero()) throw std::invalid_argument("an interval needs a positive period");
  if (!clock_) clock_ = default_clock();
  next_ = clock_->now();
  if (first == FirstTick::after_period) next_ += period_;
}

Task<Clock::TimePoint> Interval::tick() {
  const Clock::TimePoint due = next_;
  co_await clock_->sleep_until(due);
  next_ = due + period_;
  co_return due;
}

}  // namespace hq::core
