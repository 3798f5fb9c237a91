#pragma once
// Helpers for driving the run time from a test's own thread.

#include "core/runtime.hpp"
#include "support/task_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace hq::core::async_test {

inline constexpr std::chrono::seconds kPatience{10};

// Runs `task` on the runtime and returns its result; a task that hangs fails
// the test instead of the whole run.
template <class T>
T run(Runtime& runtime, Task<T> task, std::chrono::milliseconds limit = kPatience) {
  return test::run_task(runtime.executor(), std::move(task), limit);
}

// Polls `condition` until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives queued work a moment to run, for checks that something did NOT happen.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace hq::core::async_test
