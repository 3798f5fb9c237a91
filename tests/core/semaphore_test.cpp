/*
 * Tests the async Semaphore. acquire awaits a Permit that gives its place back when released or
 * destroyed, and try_acquire returns an optional Permit without waiting. Under load, holders never
 * exceed the permit count and every permit comes back. An aborted waiter neither takes a permit
 * nor blocks the waiters queued after it.
 */
#include "core/semaphore.hpp"

#include "core/async_helpers.hpp"
#include "core/task_handle.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace hq::core {
namespace {

using async_test::run;
using async_test::settle;

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(Semaphore, NeverMoreHoldersThanPermitsAndEveryoneGetsATurn) {
  constexpr int kTasks = 40;
  Semaphore semaphore(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  Runtime runtime(4);
  std::vector<TaskHandle> tasks;
  for (int task = 0; task < kTasks; ++task) {
    tasks.push_back(spawn(runtime.executor(), [&]() -> Task<void> {
      for (int cycle = 0; cycle < 50; ++cycle) {
        auto permit = co_await semaphore.acquire();
        const int now = inside.fetch_add(1) + 1;
        // Raises most to now when larger. A failed compare_exchange_weak reloads seen, and the
        // loop stops once most is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        co_await yield();
        inside.fetch_sub(1);
      }
      ++done;
    }));
  }
  for (auto& task : tasks) ASSERT_EQ(run(runtime, task.join()), TaskExit::completed);
  EXPECT_EQ(done.load(), kTasks);
  // Forty yielding tasks make the limit of 3 reachable, so this checks it was reached as well as
  // never exceeded.
  EXPECT_EQ(most.load(), 3);
  // Every permit came back.
  std::vector<Permit> permits;
  // Exactly three try_acquire calls succeed and a fourth fails, so all permits came back.
  for (int i = 0; i < 3; ++i) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    permits.push_back(std::move(*permit));
  }
  EXPECT_FALSE(semaphore.try_acquire());
}

// The first waiter is aborted while queued ahead of the second, and the released permit must then
// go to the second.
TEST(Semaphore, AnAbortedWaiterTakesNoPermitAndPassesItsTurnOn) {
  Semaphore semaphore(1);
  Runtime runtime(2);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> second_in{false};
  auto first = spawn(runtime.executor(), [&]() -> Task<void> { auto permit = co_await semaphore.acquire(); });
  settle();  // the first waiter queues before the second
  auto second = spawn(runtime.executor(), [&]() -> Task<void> {
    auto permit = co_await semaphore.acquire();
    second_in = true;
  });
  settle();
  first.abort();
  EXPECT_EQ(run(runtime, first.join()), TaskExit::aborted);
  // The held permit has not been released yet, so the abort alone must not let the second in.
  EXPECT_FALSE(second_in.load());
  held->release();
  EXPECT_EQ(run(runtime, second.join()), TaskExit::completed);
  EXPECT_TRUE(second_in.load());
  // The second's permit came back when it finished, leaving the semaphore free.
  EXPECT_TRUE(semaphore.try_acquire());
}

}  // namespace
}  // namespace hq::core
