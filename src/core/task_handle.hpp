#pragma once
// Spawned tasks and their handles.
//
//   TaskHandle poller = spawn(runtime.executor(), poll_forever(state));
//   ...
//   poller.abort();                       // stops at its next suspension point
//   co_await poller.join();               // completed, aborted or failed
//
// Each task runs on its own strand of the given executor, so it never runs on
// two threads at once and an abort reaches it in order with its own work.
// abort() cancels the operation the task is waiting on (a timer, a socket, a
// lock, a channel receive) or, when it is running, the next one it awaits; the
// task unwinds and its RAII guards run. Work it awaits on the blocking pool
// cannot be interrupted: the task stops right after it.
//
// Destroying a handle detaches the task; only abort() stops it. An exception
// that escapes a task is logged at error level on the "hollowquill" target and
// goes no further.

#include "core/runtime.hpp"
#include "core/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace hq::core {

// How a task ended.
enum class TaskExit {
  completed,  // returned
  aborted,    // stopped by abort()
  failed,     // an exception escaped (and was logged)
};

namespace detail {

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  explicit TaskState(const Executor& executor) : strand_(asio::make_strand(executor)) {}

  const asio::strand<Executor>& strand() const noexcept { return strand_; }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  void request_abort();
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  std::optional<TaskExit> exit();
  void add_joiner(WaiterPtr<TaskExit> joiner);
  void withdraw_joiner(const Waiter<TaskExit>* joiner);
  // Records the end of the task; runs on the strand.
  void finish(std::exception_ptr error);

 private:
  asio::strand<Executor> strand_;
  asio::cancellation_signal signal_;  // emitted only on strand_
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::optional<TaskExit> exit_;
  std::vector<WaiterPtr<TaskExit>> joiners_;
};

// The completion handler of a spawned task. The bookkeeping is posted so that
// it runs after the coroutine has been torn down completely.
struct TaskFinished {
  std::shared_ptr<TaskState> state;
  void operator()(std::exception_ptr error) {
    auto strand = state->strand();
    asio::post(strand, [task = std::move(state), error] { task->finish(error); });
  }
};

// A callable that makes a task, kept (with what it captured) until the task
// ends; spawned through one compiled function whatever the callable is.
class TaskMaker {
 public:
  virtual ~TaskMaker() = default;
  virtual Task<void> make() = 0;
};

template <class F>
class TaskMakerOf final : public TaskMaker {
 public:
  explicit TaskMakerOf(F make) : make_(std::move(make)) {}
  Task<void> make() override { return make_(); }

 private:
  F make_;
};

}  // namespace detail

class TaskHandle;

namespace detail {
// Starts the task that `maker` makes, on the task's strand, and keeps `maker`
// until the task ends.
TaskHandle spawn_made(const Executor& executor, std::unique_ptr<TaskMaker> maker);
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task

  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // Asks the task to stop; returns at once. Harmless after the end.
  void abort() const;
  bool is_finished() const noexcept;
  // Waits for the end of the task. Aborting the waiter stops only the wait.
  Task<TaskExit> join() const;

 private:
  friend TaskHandle spawn(const Executor& executor, Task<void> task);
  friend TaskHandle detail::spawn_made(const Executor& executor, std::unique_ptr<detail::TaskMaker> maker);

  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a strand of `executor`.
TaskHandle spawn(const Executor& executor, Task<void> task);

// Starts the task that `make_task()` returns; the callable (and whatever it
// captured) lives until the task ends, which makes capturing lambdas safe:
//   spawn(executor, [state]() -> Task<void> { co_await run(state); });
template <class F>
TaskHandle spawn(const Executor& executor, F make_task) {
  static_assert(std::is_same_v<std::invoke_result_t<F&>, Task<void>>, "the callable must return Task<void>");
  return detail::spawn_made(executor, std::make_unique<detail::TaskMakerOf<F>>(std::move(make_task)));
}

}  // namespace hq::core
