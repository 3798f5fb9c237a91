#include "core/runtime.hpp"

#include <algorithm>

namespace hq::core {

Runtime::Runtime(std::size_t workers)
    : io_(static_cast<int>(workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers)),
      guard_(asio::make_work_guard(io_)) {
  const std::size_t count = workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

// Blocking work can wait a long time (downloads, archives, inference), so the
// pools are wide; idle threads cost little.
std::size_t blocking_thread_count() {
  return std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_thread_count());
  return pool;
}

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context), pool_(blocking_thread_count()) {}

void BlockingPool::shutdown() { pool_.join(); }

asio::thread_pool& blocking_pool_for(const Executor& executor) {
  return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context)).pool();
}

}  // namespace hq::core
