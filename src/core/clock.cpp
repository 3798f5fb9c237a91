/*
 * SystemClock reads the real steady and system clocks and sleeps on a steady timer, while
 * ManualClock keeps both readings and a deadline-ordered multimap of pending waiters under one
 * mutex. A ManualClock sleep registers its waiter through enqueue, and withdraw pulls it back out
 * by deadline and address. advance moves both readings, takes every due waiter out under the lock
 * and completes them after releasing it. The destructor aborts whatever is still pending. A
 * process-wide slot, guarded by its own mutex, holds the clock that default_clock hands out.
 */
#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace hq::core {

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::UtcTime SystemClock::utc_now() const { return std::chrono::system_clock::now(); }

Task<void> SystemClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock(UtcTime utc_start, TimePoint start) : now_(start), utc_(utc_start) {}

ManualClock::~ManualClock() {
  // The sleepers are moved out under the lock and aborted after it is released, so a waiter whose
  // abort calls back into the clock does not find mutex_ already held.
  std::multimap<TimePoint, detail::WaiterPtr<>> abandoned;
  {
    std::lock_guard guard(mutex_);
    abandoned.swap(sleepers_);
  }
  for (auto& [deadline, waiter] : abandoned) waiter->abort();
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

Clock::UtcTime ManualClock::utc_now() const {
  std::lock_guard guard(mutex_);
  return utc_;
}

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  // A deadline that has passed completes at once (in enqueue).
  co_await detail::async_wait<>(
      asio::use_awaitable,
      [this, deadline](detail::WaiterPtr<> waiter) { enqueue(deadline, std::move(waiter)); },
      [this, deadline](const detail::Waiter<>* waiter) { withdraw(deadline, waiter); });
}

void ManualClock::enqueue(TimePoint deadline, detail::WaiterPtr<> waiter) {
  {
    std::lock_guard guard(mutex_);
    // Strictly later deadlines wait: with now_ at 10s, a sleep until exactly 10s completes at
    // once, which matches advance's upper_bound taking deadlines equal to now_.
    if (deadline > now_) {
      sleepers_.emplace(deadline, std::move(waiter));
      sleepers_changed_.notify_all();
      return;
    }
  }
  // Completion runs outside the lock for the same reason as the aborts in the destructor.
  waiter->complete({});
}

void ManualClock::withdraw(TimePoint deadline, const detail::Waiter<>* waiter) {
  detail::WaiterPtr<> withdrawn;
  {
    std::lock_guard guard(mutex_);
    // equal_range narrows the search to one deadline; the pointer comparison then picks this exact
    // waiter among sleeps sharing it. If advance already took the waiter, nothing is found and
    // nothing is aborted.
    const auto [first, last] = sleepers_.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == waiter) {
        withdrawn = std::move(it->second);
        sleepers_.erase(it);
        sleepers_changed_.notify_all();
        break;
      }
    }
  }
  if (withdrawn) withdrawn->abort();
}

std::size_t ManualClock::advance(Duration duration) {
  std::vector<detail::WaiterPtr<>> due;
  {
    std::lock_guard guard(mutex_);
    now_ += duration;
    // The UTC reading moves by the same span, converted to system_clock's duration type.
    utc_ += std::chrono::duration_cast<UtcTime::duration>(duration);
    const auto end = sleepers_.upper_bound(now_);
    // Multimap order is earliest deadline first, with equal deadlines in insertion order, so due
    // is completed in that order.
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
    // Wakes wait_for_sleepers so it re-checks the count after waiters leave.
    sleepers_changed_.notify_all();
  }
  for (auto& waiter : due) waiter->complete({});
  return due.size();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard guard(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock guard(mutex_);
  // The predicate is re-checked on every wake, so spurious wake-ups and notifications for other
  // changes are harmless.
  return sleepers_changed_.wait_for(guard, real_timeout, [&] { return sleepers_.size() >= count; });
}

namespace {

struct DefaultClock {
  std::mutex mutex;
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> current = system;
};

DefaultClock& default_clock_slot() {
  // A function-local static is built on first use, and that first construction is thread-safe in
  // C++.
  static DefaultClock slot;
  return slot;
}

}  // namespace

std::shared_ptr<Clock> default_clock() {
  auto& slot = default_clock_slot();
  std::lock_guard guard(slot.mutex);
  return slot.current;
}

void set_default_clock(std::shared_ptr<Clock> clock) {
  auto& slot = default_clock_slot();
  std::lock_guard guard(slot.mutex);
  // An empty pointer puts back the SystemClock built with the slot, not a new one.
  slot.current = clock ? std::move(clock) : slot.system;
}

}  // namespace hq::core
