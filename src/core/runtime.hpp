#pragma once
// The asynchronous run time: an io_context served by one thread per logical
// CPU, and a separate pool for blocking work (file systems, archives, model
// inference) that coroutines await without holding an I/O thread.

#include <utility>  // Asio's awaitable header uses std::exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace hq::core {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

class Runtime {
 public:
  // workers == 0 means one worker per logical CPU.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  Executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const noexcept { return threads_.size(); }

  // Runs an awaitable to completion from a thread that is not a worker and
  // returns its value (exceptions propagate). T need not be default-constructible.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      wait(std::move(task));
    } else {
      std::optional<T> result;
      auto keeping = keep(std::move(task), result);
      wait(std::move(keeping));
      return std::move(*result);
    }
  }

  // Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
  // Runs `task` to completion from a thread that is not a worker (rethrowing
  // what it threw): the one wait every block_on shares.
  void wait(Task<void> task);
  template <class T>
  static Task<void> keep(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A process-wide pool for blocking work that is waited for without a
// coroutine (for example parallel compression joined by futures).
asio::thread_pool& blocking_pool();

// The number of threads of each blocking pool: max(16, 4 x logical CPUs).
std::size_t blocking_thread_count();

// The blocking pool that belongs to an execution context: made on first use
// and joined when the context is destroyed, so no blocking task outlives the
// run time whose coroutines await it.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context);
  asio::thread_pool& pool() noexcept { return pool_; }

 private:
  void shutdown() override;
  asio::thread_pool pool_;
};

// The blocking pool of the context that runs `executor`.
asio::thread_pool& blocking_pool_for(const Executor& executor);

namespace detail {

// Blocking work with the room for its result, as the pool runs it.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

template <class R, class F>
class BlockingCall final : public BlockingJob {
 public:
  template <class G>
  explicit BlockingCall(G&& work) : work_(std::forward<G>(work)) {}
  void run() override {
    if constexpr (std::is_void_v<R>) {
      work_();
    } else {
      result_.emplace(work_());
    }
  }
  // Results wait in an optional, so R need not be default-constructible.
  R take() {
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  F work_;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result_;
};

// The one way to the blocking pool and back, compiled once for every kind of
// work (runtime.cpp): runs `job` on the pool of the awaiting coroutine's
// execution context and resumes on that coroutine's executor, rethrowing what
// `job` threw. An abort of the awaiting task is not passed on to the pool.
Task<void> run_on_pool(std::shared_ptr<BlockingJob> job);

// g++ 12 destroys some temporaries twice when they are made inside a co_await
// expression or passed by value into a coroutine (closures and braced
// temporaries among them), so the work travels as a shared pointer and every
// argument here is named before it is awaited.
template <class R, class F>
Task<R> await_blocking(std::shared_ptr<BlockingCall<R, F>> call) {
  std::shared_ptr<BlockingJob> job = call;
  auto hop = run_on_pool(std::move(job));
  co_await std::move(hop);
  co_return call->take();
}

}  // namespace detail

// Runs `fn` on the blocking pool of the awaiting coroutine's execution context
// and resumes that coroutine on its own executor with the result; an
// exception thrown by `fn` is rethrown there.
// Blocking work cannot be interrupted, so an abort of the awaiting task is not
// passed on to the pool (where it would race with `fn`); the task stops at its
// next suspension point after `fn` returns.
//
// g++ 12 destroys a closure twice when it is written as a temporary inside a
// co_await expression and owns values (a captured string, path, vector...).
// So a closure that owns values must be named first and passed as an lvalue
// (it is copied); closures that only capture references or plain values may
// be written in place.
template <class F>
Task<std::invoke_result_t<std::remove_cvref_t<F>&>> spawn_blocking(F&& fn) {
  using Work = std::remove_cvref_t<F>;
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Work>,
                "name a closure that owns values before awaiting spawn_blocking (g++ 12 destroys such "
                "temporaries twice): auto work = [...] { ... }; co_await spawn_blocking(work);");
  using R = std::invoke_result_t<Work&>;
  return detail::await_blocking<R, Work>(std::make_shared<detail::BlockingCall<R, Work>>(std::forward<F>(fn)));
}

}  // namespace hq::core
