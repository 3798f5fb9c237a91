/*
 * Runs posted jobs one at a time per key, each key's jobs in post order. post appends under the
 * shared mutex and spawns a drain runner only when the key has no deque yet. The runner pops jobs
 * until the deque is empty, then erases the key under the same lock, so a job appended to an
 * existing deque is always drained. pending counts posted jobs not yet finished, and runners hold
 * the shared state by shared_ptr.
 */
#include "core/serial_queues.hpp"

#include "core/log.hpp"
#include "core/task_handle.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace hq::core {

SerialQueues::SerialQueues(Executor executor) : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

void SerialQueues::post(const std::string& key, Job job) {
  {
    std::lock_guard lock(shared_->mutex);
    // Counted before the job is queued, so pending() includes jobs still waiting behind a running
    // one.
    ++shared_->pending;
    auto found = shared_->queues.find(key);
    if (found != shared_->queues.end()) {
      // A runner is draining this key: it takes the job in turn.
      found->second.push_back(std::move(job));
      return;
    }
    shared_->queues[key].push_back(std::move(job));
  }
  // Spawned outside the lock; the capture of shared keeps the state alive for the runner even if
  // this object goes first.
  auto runner = [shared = shared_, key] { return drain(shared, key); };
  spawn(executor_, std::move(runner));
}

std::size_t SerialQueues::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending;
}

Task<void> SerialQueues::drain(std::shared_ptr<Shared> shared, std::string key) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(shared->mutex);
      auto found = shared->queues.find(key);
      if (found == shared->queues.end()) co_return;
      if (found->second.empty()) {
        // Erasing under the same lock that post checks means a later post finds no deque and
        // starts a fresh runner.
        shared->queues.erase(found);
        co_return;
      }
      job = std::move(found->second.front());
      found->second.pop_front();
    }
    try {
      co_await job();
    } catch (const std::exception& error) {
      log::get(log::kRoot).error("a background job failed", {{"error", error.what()}});
    }
    std::lock_guard lock(shared->mutex);
    // Decremented after the job ends, whether it returned or threw a std::exception.
    --shared->pending;
  }
}

}  // namespace hq::core
