/*
 * Tests that a StopAfter bound requests a stop on its token once its limit passes, and that one
 * destroyed before then never does.
 */
#include "core/stop_after.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace hq::core {
namespace {

using namespace std::chrono_literals;
using async_test::eventually;
using async_test::settle;

TEST(StopAfter, RequestsTheStopOnceTheLimitHasPassed) {
  Runtime runtime(2);
  const StopAfter bound(runtime.executor(), 50ms);
  const std::stop_token token = bound.token();
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(eventually([&] { return token.stop_requested(); }));
  EXPECT_TRUE(bound.expired());
}

TEST(StopAfter, WorkThatEndsInTimeIsNeverStopped) {
  Runtime runtime(2);
  std::stop_token token;
  {
    const StopAfter bound(runtime.executor(), 100ms);
    token = bound.token();
  }
  // This waits twice the 100 ms limit, so a stop left pending by the destroyed bound would have
  // arrived by now.
  std::this_thread::sleep_for(200ms);
  settle();
  EXPECT_FALSE(token.stop_requested());
}

}  // namespace
}  // namespace hq::core
