#pragma once
// A fair asynchronous reader-writer lock, and an exclusive lock on the same
// machinery.
//
// Access is granted in the order of the requests: readers that queue one after
// another share the lock, and a waiting writer holds back every reader that
// asks after it. Waiting never blocks a thread; the waiter resumes on its own
// executor. A waiting task that is aborted leaves the queue without taking the
// lock, and whoever it was holding back is woken.
//
//   auto guard = co_await lock.read();   // released when `guard` goes
//
// The lock must outlive its guards and its waiters; destroying it with waiters
// queued ends their waits with operation_aborted.

#include "core/runtime.hpp"
#include "core/waiter.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace hq::core {

class RwLock;

// Shared access; movable, released on destruction or by unlock().
class [[nodiscard]] ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  bool owns_lock() const noexcept { return lock_ != nullptr; }
  void unlock() noexcept;

 private:
  friend class RwLock;
  explicit ReadGuard(RwLock* lock) noexcept : lock_(lock) {}
  RwLock* lock_ = nullptr;
};

// Exclusive access; movable, released on destruction or by unlock().
class [[nodiscard]] WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  bool owns_lock() const noexcept { return lock_ != nullptr; }
  void unlock() noexcept;

 private:
  friend class RwLock;
  explicit WriteGuard(RwLock* lock) noexcept : lock_(lock) {}
  RwLock* lock_ = nullptr;
};

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock();

  // Waits for shared access.
  Task<ReadGuard> read();
  // Waits for exclusive access.
  Task<WriteGuard> write();

  // Take the lock only when that needs no wait and passes nobody queued.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;

  struct Queued {
    detail::WaiterPtr<ReadGuard> reader;   // set for a reader
    detail::WaiterPtr<WriteGuard> writer;  // set for a writer
  };
  // Waiters that were granted the lock, to be completed once the mutex is free.
  struct Granted {
    std::vector<detail::WaiterPtr<ReadGuard>> readers;
    detail::WaiterPtr<WriteGuard> writer;
  };

  void enqueue_reader(detail::WaiterPtr<ReadGuard> waiter);
  void enqueue_writer(detail::WaiterPtr<WriteGuard> waiter);
  void withdraw(const void* waiter);
  void release_read() noexcept;
  void release_write() noexcept;
  // With mutex_ held: hands the lock to the head of the queue while it fits.
  Granted grant_locked();
  void deliver(Granted granted);

  std::mutex mutex_;
  std::size_t readers_ = 0;  // holders of shared access
  bool writer_ = false;      // exclusive access is held
  std::deque<Queued> queue_;
};

using MutexGuard = WriteGuard;

// An asynchronous exclusive lock, fair in the order of the requests.
class Mutex {
 public:
  Task<MutexGuard> lock() { return lock_.write(); }
  std::optional<MutexGuard> try_lock() { return lock_.try_write(); }

 private:
  RwLock lock_;
};

}  // namespace hq::core
