/*
 * Spawns the task on the executor with a future and blocks the calling thread on it up to the
 * limit; future.get() then rethrows anything the task threw.
 */
#include "support/task_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>

namespace hq::test {

void wait_for_task(const core::Executor& executor, core::Task<void> task, std::chrono::milliseconds limit) {
  auto future = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not finish in time");
  future.get();
}

}  // namespace hq::test
