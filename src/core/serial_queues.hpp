#pragma once
// Background work that must happen in order per key (per server, per webhook)
// without holding up whoever posts it.
//
//   SerialQueues queues(executor);
//   queues.post(id, [=]() -> Task<void> { co_await add_rule(...); });
//   queues.post(id, [=]() -> Task<void> { co_await remove_rule(...); });
//
// Jobs of one key run one after another, in the order they were posted; jobs
// of different keys run independently. post() returns at once. A job that
// throws is logged by the task that runs it and the next job still runs.

#include "core/runtime.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hq::core {

class SerialQueues {
 public:
  using Job = std::function<Task<void>()>;

  explicit SerialQueues(Executor executor);

  void post(const std::string& key, Job job);

  // The number of jobs posted and not yet finished, over every key.
  std::size_t pending() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::map<std::string, std::deque<Job>, std::less<>> queues;  // present while a runner drains it
    std::size_t pending = 0;
  };

  static Task<void> drain(std::shared_ptr<Shared> shared, std::string key);

  Executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace hq::core
