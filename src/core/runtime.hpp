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
      asio::co_spawn(io_, std::move(task), asio::use_future).get();
    } else {
      auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(inner)); };
      return std::move(*asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get());
    }
  }

  // Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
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

// The coroutine that carries blocking work to the pool. g++ 12 destroys some
// temporaries twice when they are made inside a co_await expression or passed
// by value into a coroutine (closures and braced temporaries among them), so
// the work travels as a shared pointer and every closure here is named before
// it is awaited.
// Runs on the pool: calls the work and hands back its result.
template <class R, class F>
Task<std::optional<R>> pool_job(std::shared_ptr<F> work) {
  co_return std::optional<R>((*work)());
}
template <class F>
Task<void> pool_job_void(std::shared_ptr<F> work) {
  (*work)();
  co_return;
}

template <class R, class F>
Task<R> run_on_pool(std::shared_ptr<F> work) {
  auto& pool = blocking_pool_for(co_await asio::this_coro::executor);
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    auto job = pool_job_void<F>(std::move(work));
    auto done = asio::co_spawn(pool.get_executor(), std::move(job), token);
    co_await std::move(done);
  } else {
    // Results travel wrapped in an optional, so R need not be default-constructible.
    auto job = pool_job<R, F>(std::move(work));
    auto done = asio::co_spawn(pool.get_executor(), std::move(job), token);
    auto result = co_await std::move(done);
    co_return std::move(*result);
  }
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
  return detail::run_on_pool<std::invoke_result_t<Work&>>(std::make_shared<Work>(std::forward<F>(fn)));
}

}  // namespace hq::core
