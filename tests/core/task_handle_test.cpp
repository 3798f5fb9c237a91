/*
 * Tests spawned task handles on a Runtime. An abort ends a task at its next suspension point, with
 * its scoped guards destroyed. Blocking work started with spawn_blocking runs to its end before
 * the abort takes effect. An escaping exception gives TaskExit::failed and leaves the runtime
 * usable. Dropping a handle detaches the task rather than cancelling it, and aborting a joiner
 * leaves the joined task running.
 */
#include "core/task_handle.hpp"

#include "core/async_helpers.hpp"
#include "core/broadcast.hpp"
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace hq::core {
namespace {

using namespace std::chrono_literals;
using async_test::eventually;
using async_test::run;
using async_test::settle;

// Sets its flag when destroyed, to show that a task's RAII guards ran.
struct Sentinel {
  // Held by reference, so the test's flag outlives the task frame that destroys the Sentinel.
  std::atomic<bool>& destroyed;
  ~Sentinel() { destroyed = true; }
};

TEST(TaskHandle, AbortCancelsTheAwaitedOperationAndRunsTheGuards) {
  Runtime runtime(4);
  SystemClock clock;
  std::atomic<bool> guard_ran{false};
  std::atomic<bool> woke{false};
  auto task = spawn(runtime.executor(), [&]() -> Task<void> {
    Sentinel sentinel{guard_ran};
    co_await clock.sleep_for(1h);
    woke = true;
  });
  // Gives the task time to reach its hour-long sleep, so the abort meets a suspended task.
  settle();
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_EQ(run(runtime, task.join()), TaskExit::aborted);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(guard_ran);
  EXPECT_FALSE(woke);
}

TEST(TaskHandle, ARunningTaskStopsAtItsNextSuspensionPoint) {
  Runtime runtime(4);
  SystemClock clock;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<bool> passed_sleep{false};
  auto task = spawn(runtime.executor(), [&]() -> Task<void> {
    running = true;
    while (!release) std::this_thread::yield();  // busy: the abort arrives meanwhile
    co_await clock.sleep_for(1h);
    passed_sleep = true;
  });
  // The abort is sent only once the task is inside its busy loop, so it arrives while the task
  // runs rather than while it is suspended.
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  task.abort();
  // Releasing after the abort makes the sleep the first point where the abort can act;
  // passed_sleep staying false shows it acted there.
  release = true;
  EXPECT_EQ(run(runtime, task.join()), TaskExit::aborted);
  EXPECT_FALSE(passed_sleep);
}

TEST(TaskHandle, BlockingWorkIsNotInterruptedAndTheTaskStopsRightAfterIt) {
  Runtime runtime(4);
  SystemClock clock;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> in_pool{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> passed_sleep{false};
  auto task = spawn(runtime.executor(), [&]() -> Task<void> {
    co_await spawn_blocking([&] {
      in_pool = true;
      opened.wait();
    });
    returned = true;
    co_await clock.sleep_for(1h);
    passed_sleep = true;
  });
  ASSERT_TRUE(eventually([&] { return in_pool.load(); }));
  task.abort();
  settle();
  // Still unfinished because the pool thread is blocked on the gate, and the abort waits for that
  // call to return.
  EXPECT_FALSE(task.is_finished());
  gate.set_value();
  EXPECT_EQ(run(runtime, task.join()), TaskExit::aborted);
  // The line after spawn_blocking still ran, so the stop came only at the following sleep.
  EXPECT_TRUE(returned);
  EXPECT_FALSE(passed_sleep);
}

TEST(TaskHandle, AnEscapingExceptionEndsOnlyItsTask) {
  Runtime runtime(2);
  auto task = spawn(runtime.executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the throw happens inside the task rather than
    // at the call.
    co_return;
  });
  EXPECT_EQ(run(runtime, task.join()), TaskExit::failed);
  EXPECT_EQ(run(runtime, []() -> Task<int> { co_return 7; }()), 7) << "the run time keeps working";
}

TEST(TaskHandle, DroppingTheHandleDetachesTheTask) {
  Runtime runtime(2);
  auto requests = make_broadcast<std::string>(4);
  auto inbox = requests.subscribe();
  auto replies = make_broadcast<std::string>(4);
  auto outbox = replies.subscribe();
  {
    auto handle = spawn(runtime.executor(), [&]() -> Task<void> {
      auto got = co_await inbox.recv();
      replies.send("echo " + *got);
    });
  }
  requests.send("ping");
  EXPECT_EQ(*run(runtime, outbox.recv()), "echo ping");
}

TEST(TaskHandle, JoinWaitsForTheEndAndAnAbortedJoinLeavesTheTaskRunning) {
  Runtime runtime(4);
  auto clock = std::make_shared<ManualClock>();
  auto sleeper = spawn(runtime.executor(), [&]() -> Task<void> { co_await clock->sleep_for(5s); });
  auto joiner = spawn(runtime.executor(), [&]() -> Task<void> { (void)co_await sleeper.join(); });
  // Waiting for one registered sleeper ensures the sleeper is suspended before the joiner is
  // aborted.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  settle();
  joiner.abort();
  EXPECT_EQ(run(runtime, joiner.join()), TaskExit::aborted);
  EXPECT_FALSE(sleeper.is_finished());
  // Advancing the manual clock by the full 5 s wakes the sleeper, which then completes normally.
  clock->advance(5s);
  EXPECT_EQ(run(runtime, sleeper.join()), TaskExit::completed);
}

}  // namespace
}  // namespace hq::core
