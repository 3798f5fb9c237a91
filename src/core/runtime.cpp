#include "core/runtime.hpp"

#include <algorithm>

// The allocator (jemalloc) hands memory that any thread freed back to the
// system about a second later, by a thread of its own, so also while the
// program idles. The blocking pool has many threads: with glibc's malloc,
// which keeps what a thread frees in that thread's own arena (and does not
// trim the top of such an arena), a burst of large outside answers, each
// read by whichever thread took it, left the program gigabytes larger for
// good, and glibc's fixed thresholds that would return it made uploads and
// backups three times slower.
extern "C" {
const char* malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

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

void Runtime::wait(Task<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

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

namespace detail {

namespace {

Task<void> run_job(std::shared_ptr<BlockingJob> job) {
  job->run();
  co_return;
}

}  // namespace

Task<void> run_on_pool(std::shared_ptr<BlockingJob> job) {
  auto& pool = blocking_pool_for(co_await asio::this_coro::executor);
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto run = run_job(std::move(job));
  auto done = asio::co_spawn(pool.get_executor(), std::move(run), token);
  co_await std::move(done);
}

}  // namespace detail

}  // namespace hq::core
