/*
 * Tracks how each spawned task ends and lets handles abort or await it. spawn gives every task a
 * TaskState with its own strand, co_spawns the coroutine there with the state's cancellation slot
 * bound, and TaskFinished posts finish once the coroutine is torn down. finish sorts the escaping
 * exception into completed, aborted or failed, stores it under the mutex and completes every
 * joiner that join queued. request_abort sets a flag and emits terminal cancellation on the
 * strand; finish reads that flag to tell an abort from any other operation_aborted error.
 */
#include "core/task_handle.hpp"

#include "core/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace hq::core {
namespace detail {

void TaskState::request_abort() {
  // Once the task is seen as finished, no cancellation is posted.
  if (finished()) return;
  abort_requested_.store(true, std::memory_order_release);
  // The signal belongs to the task's strand; emitting anywhere else would race
  // with the operation it cancels.
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

std::optional<TaskExit> TaskState::exit() {
  std::lock_guard guard(mutex_);
  return exit_;
}

void TaskState::add_joiner(WaiterPtr<TaskExit> joiner) {
  TaskExit outcome{};
  {
    std::lock_guard guard(mutex_);
    if (!exit_) {
      joiners_.push_back(std::move(joiner));
      return;
    }
    // Copied under the lock; the joiner is completed after the lock is released, because
    // completion posts to the joiner's executor.
    outcome = *exit_;
  }
  joiner->complete({}, outcome);
}

void TaskState::withdraw_joiner(const Waiter<TaskExit>* joiner) {
  WaiterPtr<TaskExit> withdrawn;
  {
    std::lock_guard guard(mutex_);
    for (auto it = joiners_.begin(); it != joiners_.end(); ++it) {
      if (it->get() == joiner) {
        withdrawn = std::move(*it);
        joiners_.erase(it);
        break;
      }
    }
  }
  // Null when finish already swapped the joiner out, so each joiner is completed exactly once, by
  // either finish or this abort.
  if (withdrawn) withdrawn->abort();
}

void TaskState::finish(std::exception_ptr error) {
  TaskExit outcome = TaskExit::completed;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
      // operation_aborted counts as aborted only when abort() was requested; otherwise it is
      // logged and reported as failed like any other error.
      if (failure.code() == asio::error::operation_aborted && abort_requested_.load(std::memory_order_acquire)) {
        outcome = TaskExit::aborted;
      } else {
        outcome = TaskExit::failed;
        log::get(log::kRoot).error("task ended with an error", {{"error", std::string(failure.what())}});
      }
    } catch (const std::exception& failure) {
      outcome = TaskExit::failed;
      log::get(log::kRoot).error("task ended with an error", {{"error", std::string(failure.what())}});
    } catch (...) {
      outcome = TaskExit::failed;
      log::get(log::kRoot).error("task ended with an error", {{"error", std::string("unknown exception")}});
    }
  }
  std::vector<WaiterPtr<TaskExit>> joiners;
  {
    std::lock_guard guard(mutex_);
    exit_ = outcome;
    // Set under the mutex together with exit_, so an add_joiner that takes the lock afterwards
    // sees exit_ and completes at once instead of queueing.
    finished_.store(true, std::memory_order_release);
    joiners.swap(joiners_);
  }
  // Completed outside the lock from the swapped-out list, so no completion runs while mutex_ is
  // held.
  for (auto& joiner : joiners) joiner->complete({}, outcome);
}

}  // namespace detail

void TaskHandle::abort() const {
  if (state_) state_->request_abort();
}

bool TaskHandle::is_finished() const noexcept { return state_ && state_->finished(); }

Task<TaskExit> TaskHandle::join() const {
  // The callables below capture a raw pointer, so this copy is what keeps the state alive while
  // the join is suspended.
  const auto keep = state_;  // the frame keeps the task's state alive for the callables below
  auto* state = keep.get();
  // A handle that refers to no task reports completed.
  if (!state) co_return TaskExit::completed;
  if (auto outcome = state->exit()) co_return *outcome;
  co_return co_await detail::async_wait<TaskExit>(
      asio::use_awaitable, [state](detail::WaiterPtr<TaskExit> joiner) { state->add_joiner(std::move(joiner)); },
      [state](const detail::Waiter<TaskExit>* joiner) { state->withdraw_joiner(joiner); });
}

TaskHandle spawn(const Executor& executor, Task<void> task) {
  auto state = std::make_shared<detail::TaskState>(executor);
  asio::co_spawn(state->strand(), std::move(task),
                 asio::bind_cancellation_slot(state->slot(), detail::TaskFinished{state}));
  return TaskHandle(std::move(state));
}

namespace detail {

namespace {

// Makes the task on its strand, as the task's first step, and keeps the maker
// (with what it captured) until the task ends.
Task<void> run_made(std::unique_ptr<TaskMaker> maker) {
  // make runs inside the coroutine on the task's strand, and the maker lives in this frame until
  // the task ends.
  auto task = maker->make();
  co_await std::move(task);
}

}  // namespace

TaskHandle spawn_made(const Executor& executor, std::unique_ptr<TaskMaker> maker) {
  auto state = std::make_shared<TaskState>(executor);
  auto task = run_made(std::move(maker));
  asio::co_spawn(state->strand(), std::move(task), asio::bind_cancellation_slot(state->slot(), TaskFinished{state}));
  return TaskHandle(std::move(state));
}

}  // namespace detail

}  // namespace hq::core
