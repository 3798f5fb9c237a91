#pragma once
// A stop that is requested once a time limit has passed. It bounds a piece of
// work as a whole when that work runs on the blocking pool: each blocking call
// watches the token (the HTTP client ends a transfer at once when its stop is
// requested, even one that is waiting for bytes), so the limit ends the
// connections themselves instead of leaving a pool thread reading.
//
//   StopAfter bound(co_await asio::this_coro::executor, std::chrono::seconds(15));
//   auto answer = co_await lookup(bound.token());
//   if (bound.expired()) ...

#include "core/runtime.hpp"

#include <chrono>
#include <memory>
#include <stop_token>

namespace hq::core {

class StopAfter {
 public:
  StopAfter(const Executor& executor, std::chrono::milliseconds limit);
  // Cancels the timer; a stop already requested stays requested.
  ~StopAfter();
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  std::stop_token token() const noexcept;
  // Whether the limit has passed (and the stop was requested).
  bool expired() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hq::core
