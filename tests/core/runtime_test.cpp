/*
 * Tests Runtime::block_on with spawn_blocking. Blocking closures run on a thread other than the
 * awaiting coroutine's, their return values and exceptions come back to the awaiter, and results
 * need no default constructor.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace hq::core {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndReturnsItsValue) {
  Runtime runtime(2);
  const auto result = runtime.block_on([]() -> Task<std::pair<int, bool>> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    const int value = co_await spawn_blocking([] { return 42; });
    // worker != caller shows the blocking closure ran on another thread.
    co_return std::pair{value, worker != caller};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, BlockingExceptionsReachTheAwaiter) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.block_on([]() -> Task<void> {
    co_await spawn_blocking([] { throw std::runtime_error("boom"); });
  }()),
               std::runtime_error);
}

}  // namespace
}  // namespace hq::core

namespace hq::core {
namespace {

// Has no default constructor, so the result path must construct values in place rather than assign
// into a default-constructed slot.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Runtime, ValuesWithoutADefaultTravelThroughBlockingWorkAndBlockOn) {
  Runtime runtime(2);
  const NoDefault out = runtime.block_on([]() -> Task<NoDefault> {
    auto inner = co_await spawn_blocking([] { return NoDefault(7); });
    // 7 * 6 = 42 shows the blocking result reached the coroutine and block_on returned its value.
    co_return NoDefault(inner.value * 6);
  }());
  EXPECT_EQ(out.value, 42);
}

}  // namespace
}  // namespace hq::core
