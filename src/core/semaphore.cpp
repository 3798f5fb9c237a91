/*
 * Permits point back to their Semaphore and call give_back when released. acquire tries
 * try_acquire first, then queues a waiter through async_wait; enqueue checks again under the
 * mutex, and withdraw drops an aborted waiter. The queue is non-empty only while free_ is zero,
 * because give_back passes a returned permit straight to the head waiter instead of counting it as
 * free.
 */
#include "core/semaphore.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace hq::core {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void Permit::release() noexcept {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

Semaphore::~Semaphore() {
  std::deque<detail::WaiterPtr<Permit>> abandoned;
  {
    std::lock_guard guard(mutex_);
    abandoned.swap(queue_);
  }
  // Waiters are aborted outside the mutex, as every completion here is.
  for (auto& waiter : abandoned) waiter->abort();
}

Task<Permit> Semaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  co_return co_await detail::async_wait<Permit>(
      asio::use_awaitable, [this](detail::WaiterPtr<Permit> waiter) { enqueue(std::move(waiter)); },
      [this](detail::Waiter<Permit>* waiter) { withdraw(waiter); });
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard guard(mutex_);
  if (free_ == 0 || !queue_.empty()) return std::nullopt;
  --free_;
  return Permit(this);
}

void Semaphore::enqueue(detail::WaiterPtr<Permit> waiter) {
  {
    std::lock_guard guard(mutex_);
    if (free_ == 0 || !queue_.empty()) {
      queue_.push_back(std::move(waiter));
      return;
    }
    --free_;
  }
  waiter->complete({}, Permit(this));
}

void Semaphore::withdraw(const void* waiter) {
  detail::WaiterPtr<Permit> withdrawn;
  {
    std::lock_guard guard(mutex_);
    const auto found = std::find_if(queue_.begin(), queue_.end(),
                                    [waiter](const detail::WaiterPtr<Permit>& queued) { return queued.get() == waiter; });
    if (found == queue_.end()) return;  // already granted: the permit is on its way
    withdrawn = std::move(*found);
    queue_.erase(found);
  }
  // Removing a waiter needs no new grant: while anyone is queued, no permit is free to hand on.
  withdrawn->abort();
}

void Semaphore::give_back() noexcept {
  detail::WaiterPtr<Permit> next;
  {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // The permit goes to the oldest waiter without touching free_, so try_acquire cannot take it
  // first.
  next->complete({}, Permit(this));
}

}  // namespace hq::core
