#pragma once
// The asynchronous run time: an io_context served by one thread per logical
// CPU, and a separate pool for blocking work (file systems, archives, model
// inference) that coroutines await without holding an I/O thread.

#include <utility>  // Asio's awaitable header uses std::exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstddef>
#include <functional>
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
  // returns its value (exceptions propagate).
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by `fn` is rethrown there.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> Task<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
        asio::use_awaitable);
  }
}

}  // namespace hq::core
