#pragma once
// Runs a task on a run time's executor and waits for it from the test's own
// thread, failing instead of hanging: a task that does not end within the
// limit throws std::runtime_error("the task did not finish in time") (and runs
// on, keeping what it needs); what the task throws is rethrown.
//
//   auto listed = hq::test::run_task(runtime.executor(), manager->list(), std::chrono::seconds(20));
//
// The wait itself is compiled once, whatever the task's value.

#include "core/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hq::test {

void wait_for_task(const core::Executor& executor, core::Task<void> task, std::chrono::milliseconds limit);

namespace detail {
template <class T>
core::Task<void> keep_result(core::Task<T> task, std::shared_ptr<std::optional<T>> result) {
  result->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_task(const core::Executor& executor, core::Task<T> task, std::chrono::milliseconds limit) {
  if constexpr (std::is_void_v<T>) {
    wait_for_task(executor, std::move(task), limit);
  } else {
    // Shared with the task, which may outlive a wait that gave up.
    auto result = std::make_shared<std::optional<T>>();
    auto keeping = detail::keep_result(std::move(task), result);
    wait_for_task(executor, std::move(keeping), limit);
    return std::move(**result);
  }
}

}  // namespace hq::test
