/*
 * Guards hold a pointer to their RwLock and call release_read or release_write when they let go.
 * Requests that cannot be served at once wait in queue_ in arrival order. Each release or
 * withdrawal runs grant_locked under mutex_ to pick who goes next, and deliver completes those
 * waiters once the mutex is released. try_read and try_write refuse whenever anyone is queued, so
 * no request overtakes a waiter.
 */
#include "core/rw_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace hq::core {

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // The lock already held is released first; without the self-check, self-assignment would
    // release the lock and keep a pointer that no longer owns it.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ReadGuard::unlock() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void WriteGuard::unlock() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_write();
}

RwLock::~RwLock() {
  std::deque<Queued> abandoned;
  {
    std::lock_guard guard(mutex_);
    // Waiters are taken out under the mutex but aborted after it, so no abort runs with mutex_
    // held.
    abandoned.swap(queue_);
  }
  for (auto& entry : abandoned) {
    if (entry.reader) entry.reader->abort();
    if (entry.writer) entry.writer->abort();
  }
}

Task<ReadGuard> RwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  // The fast path can miss, and enqueue_reader checks again under the mutex because the state may
  // change before the waiter is queued. The second callback withdraws the waiter if the task is
  // aborted.
  co_return co_await detail::async_wait<ReadGuard>(
      asio::use_awaitable, [this](detail::WaiterPtr<ReadGuard> waiter) { enqueue_reader(std::move(waiter)); },
      [this](detail::Waiter<ReadGuard>* waiter) { withdraw(waiter); });
}

Task<WriteGuard> RwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_return co_await detail::async_wait<WriteGuard>(
      asio::use_awaitable, [this](detail::WaiterPtr<WriteGuard> waiter) { enqueue_writer(std::move(waiter)); },
      [this](detail::Waiter<WriteGuard>* waiter) { withdraw(waiter); });
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard guard(mutex_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard guard(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void RwLock::enqueue_reader(detail::WaiterPtr<ReadGuard> waiter) {
  {
    std::lock_guard guard(mutex_);
    if (writer_ || !queue_.empty()) {
      queue_.push_back(Queued{std::move(waiter), nullptr});
      return;
    }
    ++readers_;
  }
  waiter->complete({}, ReadGuard(this));
}

void RwLock::enqueue_writer(detail::WaiterPtr<WriteGuard> waiter) {
  {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ > 0 || !queue_.empty()) {
      queue_.push_back(Queued{nullptr, std::move(waiter)});
      return;
    }
    writer_ = true;
  }
  waiter->complete({}, WriteGuard(this));
}

void RwLock::withdraw(const void* waiter) {
  Queued withdrawn;
  Granted granted;
  {
    std::lock_guard guard(mutex_);
    const auto found = std::find_if(queue_.begin(), queue_.end(), [waiter](const Queued& entry) {
      // Waiters are matched by address, since the abort callback passes only the raw Waiter
      // pointer.
      return entry.reader.get() == waiter || entry.writer.get() == waiter;
    });
    if (found == queue_.end()) return;  // already granted: the guard is on its way
    withdrawn = std::move(*found);
    queue_.erase(found);
    // A withdrawn writer may have been all that held back the readers after it.
    granted = grant_locked();
  }
  deliver(std::move(granted));
  if (withdrawn.reader) withdrawn.reader->abort();
  if (withdrawn.writer) withdrawn.writer->abort();
}

void RwLock::release_read() noexcept {
  Granted granted;
  {
    std::lock_guard guard(mutex_);
    --readers_;
    granted = grant_locked();
  }
  deliver(std::move(granted));
}

void RwLock::release_write() noexcept {
  Granted granted;
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    granted = grant_locked();
  }
  deliver(std::move(granted));
}

RwLock::Granted RwLock::grant_locked() {
  Granted granted;
  while (!queue_.empty()) {
    Queued& head = queue_.front();
    if (head.writer) {
      // Consecutive queued readers are granted together until a writer heads the queue; a writer
      // goes only when nothing is held, and it ends the round. Example: with R, R, W, R queued
      // after a writer lets go, both leading readers run, while W and the reader behind it wait.
      if (writer_ || readers_ > 0) break;
      writer_ = true;
      granted.writer = std::move(head.writer);
      queue_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    granted.readers.push_back(std::move(head.reader));
    queue_.pop_front();
  }
  return granted;
}

void RwLock::deliver(Granted granted) {
  for (auto& reader : granted.readers) reader->complete({}, ReadGuard(this));
  if (granted.writer) granted.writer->complete({}, WriteGuard(this));
}

}  // namespace hq::core
