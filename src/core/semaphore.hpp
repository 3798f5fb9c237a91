#pragma once
// A fair asynchronous counting semaphore: at most `permits` holders at once,
// the others waiting in the order they asked. Waiting never blocks a thread;
// a waiter that is aborted leaves the queue without taking a permit.
//
//   auto permit = co_await checks.acquire();   // given back when `permit` goes
//
// The semaphore must outlive its permits and its waiters.

#include "core/runtime.hpp"
#include "core/waiter.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace hq::core {

class Semaphore;

// One permit; movable, given back on destruction or by release().
class [[nodiscard]] Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  bool held() const noexcept { return owner_ != nullptr; }
  void release() noexcept;

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* owner) noexcept : owner_(owner) {}
  Semaphore* owner_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit.
  Task<Permit> acquire();
  // A permit when one is free and nobody is queued.
  std::optional<Permit> try_acquire();

 private:
  friend class Permit;
  void enqueue(detail::WaiterPtr<Permit> waiter);
  void withdraw(const void* waiter);
  void give_back() noexcept;

  std::mutex mutex_;
  std::size_t free_;
  std::deque<detail::WaiterPtr<Permit>> queue_;
};

}  // namespace hq::core
