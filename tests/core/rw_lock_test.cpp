/*
 * Tests the async RwLock and Mutex. Readers share and a writer excludes everyone. The lock is
 * fair, so a queued writer holds back readers that ask after it. An aborted waiter or holder must
 * neither leak the lock nor lose a wake-up. Occupancy counters verify the exclusion under load,
 * and wait_until_queued detects a queued task when try_read refuses while only readers hold the
 * lock.
 */
#include "core/rw_lock.hpp"

#include "core/async_helpers.hpp"
#include "core/task_handle.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hq::core {
namespace {

using async_test::eventually;
using async_test::run;
using async_test::settle;

// Reposts the coroutine to its executor so other tasks run while this one holds the lock, widening
// the window in which overlaps would show.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Spins until a task has queued behind the current holders: a fair lock then
// refuses try_read even to a would-be sharer.
void wait_until_queued(RwLock& lock) {
  // eventually retries the probe until it holds or gives up; a ReadGuard from a successful probe
  // is released at once.
  ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));
}

// Records, under a mutex, the order in which tasks on different threads reach a point. entries
// returns a copy.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(RwLock, ReadersShareAndAWriterExcludesEveryone) {
  RwLock lock;
  Runtime runtime(2);
  auto first = run(runtime, lock.read());
  auto second = run(runtime, lock.read());
  EXPECT_TRUE(first.owns_lock() && second.owns_lock());
  // Any reader blocks try_write.
  EXPECT_FALSE(lock.try_write());

  first.unlock();
  // Assigning an empty ReadGuard releases second's share, just as unlock did for first.
  second = ReadGuard{};
  auto writer = run(runtime, lock.write());
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  writer.unlock();
  EXPECT_TRUE(lock.try_read());
}

TEST(RwLock, AWaitingWriterHoldsBackReadersThatAskAfterIt) {
  RwLock lock;
  Journal journal;
  Runtime runtime(4);
  std::optional<ReadGuard> held = lock.try_read();
  ASSERT_TRUE(held);

  auto writer = spawn(runtime.executor(), [&]() -> Task<void> {
    auto guard = co_await lock.write();
    journal.add("writer");
  });
  // The writer must be queued before the reader asks, so the order of arrival is known.
  wait_until_queued(lock);
  auto reader = spawn(runtime.executor(), [&]() -> Task<void> {
    auto guard = co_await lock.read();
    journal.add("reader");
  });
  settle();
  // Only readers hold the lock, yet the reader waits behind the queued writer.
  EXPECT_TRUE(journal.entries().empty()) << "the later reader must not join the readers holding the lock";

  held.reset();
  EXPECT_EQ(run(runtime, writer.join()), TaskExit::completed);
  EXPECT_EQ(run(runtime, reader.join()), TaskExit::completed);
  // The writer runs first, and the reader follows once the writer's guard is gone.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"writer", "reader"}));
}

// While the writer was queued it blocked the reader. Its abort must let that reader in beside the
// one still holding.
TEST(RwLock, AbortingAQueuedWriterWakesTheReadersBehindIt) {
  RwLock lock;
  Runtime runtime(4);
  std::optional<ReadGuard> held = lock.try_read();
  std::atomic<bool> writer_got_lock{false};

  auto writer = spawn(runtime.executor(), [&]() -> Task<void> {
    auto guard = co_await lock.write();
    writer_got_lock = true;
  });
  wait_until_queued(lock);
  auto reader = spawn(runtime.executor(), [&]() -> Task<void> { auto guard = co_await lock.read(); });
  settle();
  ASSERT_FALSE(reader.is_finished());

  writer.abort();
  EXPECT_EQ(run(runtime, writer.join()), TaskExit::aborted);
  // The reader shares with the reader still holding the lock.
  EXPECT_EQ(run(runtime, reader.join()), TaskExit::completed);
  EXPECT_FALSE(writer_got_lock);

  held.reset();
  EXPECT_TRUE(lock.try_write()) << "the aborted writer must not keep the lock";
}

// Checks the lock's promise under load: never a writer beside anyone else.
// The counts are scoped, so an abort inside the critical section unwinds them.
struct Occupancy {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<long> cycles{0};

  struct Inside {
    std::atomic<int>& count;
    explicit Inside(std::atomic<int>& counter) : count(counter) { count.fetch_add(1); }
    ~Inside() { count.fetch_sub(1); }
  };

  // One pass through the lock. A writer expects itself alone; a reader expects no writer. The
  // scoped Inside counters unwind on abort, so the checks stay valid.
  Task<void> cycle(RwLock& lock, bool exclusive, bool pause) {
    if (exclusive) {
      auto guard = co_await lock.write();
      Inside inside(writers);
      if (writers.load() != 1 || readers.load() != 0) ++violations;
      if (pause) co_await yield();
    } else {
      auto guard = co_await lock.read();
      Inside inside(readers);
      if (writers.load() != 0) ++violations;
      if (pause) co_await yield();
    }
    ++cycles;
  }
};

// (task * 7 + cycle) % 8 == 0 makes one cycle in eight exclusive, staggered across tasks. Every
// third cycle pauses inside. 64 tasks * 1000 cycles = 64000 passes.
TEST(RwLock, ManyTasksMixingReadersAndWritersAllFinishWithoutOverlap) {
  constexpr int kTasks = 64;
  constexpr int kCycles = 1000;
  RwLock lock;
  Occupancy occupancy;
  Runtime runtime(4);
  std::vector<TaskHandle> tasks;
  for (int task = 0; task < kTasks; ++task) {
    tasks.push_back(spawn(runtime.executor(), [&, task]() -> Task<void> {
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        co_await occupancy.cycle(lock, (task * 7 + cycle) % 8 == 0, cycle % 3 == 0);
      }
    }));
  }
  for (auto& task : tasks) ASSERT_EQ(run(runtime, task.join()), TaskExit::completed);
  EXPECT_EQ(occupancy.cycles.load(), long{kTasks} * kCycles);
  EXPECT_EQ(occupancy.violations.load(), 0);
  // No guard leaked, so the lock is free.
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, AbortsAtRandomMomentsLeakNoLockAndLoseNoWakeUp) {
  constexpr int kSteady = 16;
  constexpr int kCycles = 500;
  constexpr int kVictims = 48;
  RwLock lock;
  Occupancy occupancy;
  Runtime runtime(4);
  std::vector<TaskHandle> steady;
  std::vector<TaskHandle> victims;
  for (int task = 0; task < kSteady; ++task) {
    steady.push_back(spawn(runtime.executor(), [&, task]() -> Task<void> {
      for (int cycle = 0; cycle < kCycles; ++cycle) co_await occupancy.cycle(lock, (task + cycle) % 4 == 0, true);
    }));
  }
  for (int task = 0; task < kVictims; ++task) {
    victims.push_back(spawn(runtime.executor(), [&, task]() -> Task<void> {
      // Victims loop forever, so only the abort ends them, wherever they are in the lock.
      for (int cycle = 0;; ++cycle) co_await occupancy.cycle(lock, (task + cycle) % 3 == 0, cycle % 2 == 0);
    }));
  }
  // Aborts land while victims wait in the queue, hold the lock or were just
  // granted it.
  for (auto& victim : victims) {
    victim.abort();
    // The gap spreads the aborts across queued, holding and just-granted states.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto& victim : victims) ASSERT_EQ(run(runtime, victim.join()), TaskExit::aborted);
  // All steady tasks finishing shows no abort swallowed a wake-up they needed.
  for (auto& task : steady) ASSERT_EQ(run(runtime, task.join()), TaskExit::completed);
  EXPECT_EQ(occupancy.violations.load(), 0);
  EXPECT_TRUE(lock.try_write());
}

// Reading, yielding and then writing loses increments if two holders ever overlap, so 8 * 500 =
// 4000 proves exclusion.
TEST(Mutex, GrantsOneHolderAtATime) {
  Mutex mutex;
  Runtime runtime(4);
  int counter = 0;  // deliberately not atomic: the mutex is the only guard
  std::vector<TaskHandle> tasks;
  for (int task = 0; task < 8; ++task) {
    tasks.push_back(spawn(runtime.executor(), [&]() -> Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await mutex.lock();
        const int seen = counter;
        co_await yield();
        counter = seen + 1;
      }
    }));
  }
  for (auto& task : tasks) ASSERT_EQ(run(runtime, task.join()), TaskExit::completed);
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace hq::core
