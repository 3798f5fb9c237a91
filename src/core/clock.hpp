#pragma once
// Time as the program sees it: a monotonic clock for periods and deadlines, the
// UTC wall clock for time stamps, and sleeps that a task abort cancels.
//
// Code takes a Clock (or uses default_clock()) instead of reading std::chrono
// directly, so tests can run it on a ManualClock, where time moves only when
// the test says so and minutes pass in milliseconds.

#include "core/runtime.hpp"
#include "core/waiter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace hq::core {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using UtcTime = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Monotonic time: never goes back, unrelated to the calendar.
  virtual TimePoint now() const = 0;
  // The current UTC wall-clock time.
  virtual UtcTime utc_now() const = 0;
  // Resumes the caller once now() has reached `deadline` (at once when it has
  // already). An abort of the waiting task ends the sleep with
  // operation_aborted.
  virtual Task<void> sleep_until(TimePoint deadline) = 0;

  Task<void> sleep_for(Duration duration) { return sleep_until(now() + duration); }
};

// The real clocks; sleeps are steady timers on the caller's executor.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  UtcTime utc_now() const override;
  Task<void> sleep_until(TimePoint deadline) override;
};

// A clock for tests. Both readings start where the constructor puts them and
// move only through advance(), which wakes every sleeper whose deadline has
// passed, earliest deadline first (equal deadlines in the order they began).
// Destroying the clock ends the sleeps still pending with operation_aborted.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime utc_start = std::chrono::system_clock::now(), TimePoint start = TimePoint{});
  ~ManualClock() override;

  TimePoint now() const override;
  UtcTime utc_now() const override;
  Task<void> sleep_until(TimePoint deadline) override;

  // Moves both readings forward by `duration` and wakes the sleepers that are
  // due; returns how many were woken.
  std::size_t advance(Duration duration);

  // The number of pending sleeps.
  std::size_t sleepers() const;
  // Blocks the calling thread (never a run-time worker) until at least `count`
  // sleeps are pending or `real_timeout` of real time has gone by; returns
  // whether the count was reached. Lets a test advance only once the code under
  // test is asleep.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

 private:
  void enqueue(TimePoint deadline, detail::WaiterPtr<> waiter);
  void withdraw(TimePoint deadline, const detail::Waiter<>* waiter);

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  TimePoint now_;
  UtcTime utc_;
  std::multimap<TimePoint, detail::WaiterPtr<>> sleepers_;  // equal keys keep insertion order
};

// The clock that code uses unless it is given another: a SystemClock until
// set_default_clock() installs a different one. Passing nullptr restores the
// system clock.
std::shared_ptr<Clock> default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace hq::core
