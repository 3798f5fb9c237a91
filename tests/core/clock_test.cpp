/*
 * Tests the clocks and the Interval timer. ManualClock moves only on advance, which wakes sleepers
 * whose deadlines have passed and returns how many woke. wait_for_sleepers lets a test wait until
 * tasks are parked before it advances, so no advance can slip in ahead of a sleep. Interval tests
 * step the manual clock and compare each tick's due time with the time it was observed, including
 * bursts of overdue ticks.
 */
#include "core/clock.hpp"
#include "core/interval.hpp"

#include "core/async_helpers.hpp"
#include "core/broadcast.hpp"
#include "core/task_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace hq::core {
namespace {

using namespace std::chrono_literals;
using async_test::eventually;
using async_test::run;
using async_test::settle;

TEST(ManualClock, TimeMovesOnlyWhenAdvancedAndWakesSleepersInDeadlineOrder) {
  const auto utc_start = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  auto clock = std::make_shared<ManualClock>(utc_start);
  Runtime runtime(1);  // one thread: wake-ups run in the order they were issued
  std::mutex mutex;
  std::vector<int> woken;
  std::vector<TaskHandle> sleepers;
  // Sleepers are spawned out of deadline order so the wake order has to come from the deadlines.
  for (int seconds : {5, 1, 10, 3}) {
    sleepers.push_back(spawn(runtime.executor(), [&, seconds]() -> Task<void> {
      co_await clock->sleep_for(std::chrono::seconds(seconds));
      std::lock_guard guard(mutex);
      woken.push_back(seconds);
    }));
  }
  // Advancing before all four are registered could move time past a deadline before its sleep
  // begins.
  ASSERT_TRUE(clock->wait_for_sleepers(4, 10s));
  settle();
  EXPECT_EQ(clock->sleepers(), 4u) << "real time must not wake anyone";

  // Advancing 4s passes the 1s and 3s deadlines, so 2 wake. One more second reaches 5s and wakes
  // 1; the 10s sleeper stays.
  EXPECT_EQ(clock->advance(4s), 2u);
  EXPECT_EQ(clock->advance(1s), 1u);
  // Indices 0, 1 and 3 hold the 5s, 1s and 3s sleepers.
  for (std::size_t i : {0u, 1u, 3u}) ASSERT_EQ(run(runtime, sleepers[i].join()), TaskExit::completed);
  EXPECT_EQ(woken, (std::vector<int>{1, 3, 5}));
  // The monotonic reading began at the zero time point and counts only advances.
  EXPECT_EQ(clock->now() - Clock::TimePoint{}, 5s);
  // The UTC reading moves by the same advances from its starting date.
  EXPECT_EQ(clock->utc_now() - utc_start, 5s);

  sleepers[2].abort();
  EXPECT_EQ(run(runtime, sleepers[2].join()), TaskExit::aborted);
  EXPECT_EQ(clock->sleepers(), 0u) << "an aborted sleep leaves the clock";
}

TEST(SystemClock, SleepsForRealTime) {
  Runtime runtime(2);
  SystemClock clock;
  const auto start = std::chrono::steady_clock::now();
  // Elapsed time is measured with steady_clock, independently of the clock under test.
  run(runtime, clock.sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// One observed tick: when it was due and what the clock read when it came,
// both counted from the timer's creation.
struct Tick {
  std::chrono::seconds due;
  std::chrono::seconds seen;
  friend bool operator==(const Tick&, const Tick&) = default;
};

std::ostream& operator<<(std::ostream& out, const Tick& tick) {
  return out << "{due " << tick.due.count() << "s, seen " << tick.seen.count() << "s}";
}

// One advance of the manual clock and the ticks it must release.
struct Step {
  std::chrono::seconds advance;
  std::vector<Tick> ticks;  // the ticks that must follow, and no more
};

struct IntervalCase {
  const char* name;
  FirstTick first;
  std::vector<Step> steps;
};

// Period 3s, first tick immediately: tick at 0, then 3 seen at 3. Advancing 7s reaches 10, so the
// ticks due at 6 and 9 both arrive at 10 and the schedule stays on multiples of 3. Then 12 arrives
// at 12, and 14 brings nothing because 15 is next.
TEST(Interval, TicksOnItsPeriodAndCatchesUpMissedTicksInABurst) {
  const std::vector<IntervalCase> cases = {
      {"first tick at once", FirstTick::immediately,
       {{0s, {{0s, 0s}}}, {3s, {{3s, 3s}}}, {7s, {{6s, 10s}, {9s, 10s}}}, {2s, {{12s, 12s}}}, {2s, {}}}},
      {"first tick after a period", FirstTick::after_period,
       {{0s, {}}, {2s, {}}, {1s, {{3s, 3s}}}, {7s, {{6s, 10s}, {9s, 10s}}}, {2s, {{12s, 12s}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    Runtime runtime(4);
    // The channel carries ticks out of the ticker coroutine to the test thread.
    auto ticks_tx = make_broadcast<Tick>(16);
    auto ticks = ticks_tx.subscribe();
    auto ticker = spawn(runtime.executor(), [&]() -> Task<void> {
      Interval interval(3s, c.first, clock);
      for (;;) {
        const auto due = co_await interval.tick();
        ticks_tx.send(Tick{std::chrono::duration_cast<std::chrono::seconds>(due - start),
                           std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start)});
      }
    });
    for (const auto& step : c.steps) {
      // The ticker must be asleep before the advance, or the advance could precede its sleep.
      ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
      clock->advance(step.advance);
      for (const auto& expected : step.ticks) {
        auto got = run(runtime, ticks.recv());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expected);
      }
      ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));  // asleep again: every due tick was delivered
      EXPECT_TRUE(ticks.try_recv().is_empty()) << "after advancing " << step.advance.count() << "s";
    }
    // The ticker loops forever, so only an abort ends it.
    ticker.abort();
    EXPECT_EQ(run(runtime, ticker.join()), TaskExit::aborted);
  }
}

// An aborted wait leaves the schedule untouched: the next tick still reports the 3s due point.
TEST(Interval, AnAbortedTickConsumesNoTick) {
  auto clock = std::make_shared<ManualClock>();
  Runtime runtime(2);
  Interval interval(3s, FirstTick::after_period, clock);
  auto waiting = spawn(runtime.executor(), [&]() -> Task<void> { (void)co_await interval.tick(); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  waiting.abort();
  ASSERT_EQ(run(runtime, waiting.join()), TaskExit::aborted);
  clock->advance(3s);
  EXPECT_EQ(run(runtime, interval.tick()) - Clock::TimePoint{}, 3s);
}

}  // namespace
}  // namespace hq::core
