/*
 * Tests the bounded broadcast channel. make_broadcast returns a copyable sender, and subscribe
 * yields a receiver that sees only messages sent after it subscribed. Each receive gives a value,
 * a lag report with a missed count, empty, or closed. Closed comes only after every sender copy is
 * gone and the held messages are drained. The history variant also replays the newest retained
 * messages to a new subscriber, within a message capacity and a byte budget.
 */
#include "core/broadcast.hpp"

#include "core/async_helpers.hpp"
#include "core/task_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::core {
namespace {

using async_test::run;
using async_test::settle;

// One lag scenario: a channel of `capacity` gets `sent` messages, valued 0, 1, 2 and so on, before
// its receiver reads anything.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // 0: no lag report expected
};

TEST(Broadcast, AReceiverTooFarBehindIsToldWhatItMissedAndGoesOnFromTheOldestHeld) {
  // With capacity 4 and 5 sent, message 0 is overwritten: one is missed and 1 comes next. With
  // capacity 1024 and 1500 sent, 1500 - 1024 = 476 are missed and 476 comes next.
  const std::vector<LagCase> cases = {
      {4, 4, 0},
      {4, 5, 1},
      {1, 3, 2},
      {1024, 1500, 476},  // then the 477th message comes next
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto tx = make_broadcast<int>(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);

    auto first = rx.try_recv();
    int expected = 0;
    // A lag report carries no message. Because the values count up from 0, the oldest held value
    // equals the missed count, so reading resumes there.
    if (c.missed > 0) {
      ASSERT_TRUE(first.is_lagged());
      EXPECT_EQ(first.missed(), c.missed);
      expected = static_cast<int>(c.missed);
    } else {
      ASSERT_TRUE(first.has_value());
      // The post-increment makes the loop below continue from 1.
      EXPECT_EQ(*first, expected++);
    }
    for (; expected < c.sent; ++expected) {
      auto next = rx.try_recv();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, expected);
    }
    // Once every held message is read, the receiver sees empty rather than lag or closed.
    EXPECT_TRUE(rx.try_recv().is_empty());
  }
}

// Two sender copies feed one channel. Closing waits for both to go, and messages already held
// still come out first.
TEST(Broadcast, ReceiversDrainWhatIsHeldThenReadClosedOnceTheLastSenderIsGone) {
  Runtime runtime(2);
  auto tx = std::make_optional(make_broadcast<std::string>(8));
  auto copy = std::make_optional(*tx);
  auto rx = tx->subscribe();
  tx->send("a");
  copy->send("b");
  // One copy remains, so the channel stays open and "a" is read normally.
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), "a");
  copy.reset();
  // The last sender is gone, yet the held "b" is still delivered before closed.
  EXPECT_EQ(*run(runtime, rx.recv()), "b");
  EXPECT_TRUE(run(runtime, rx.recv()).is_closed());
  // Closed persists for both the awaiting recv and try_recv.
  EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST(Broadcast, AWaitingReceiverWakesForASendAndForTheClose) {
  Runtime runtime(4);
  auto tx = std::make_optional(make_broadcast<std::string>(4));
  auto rx = tx->subscribe();
  // The echo channel lets the test thread observe, through run(), what the listener coroutine
  // received.
  auto echo = make_broadcast<std::string>(4);
  auto echoed = echo.subscribe();
  auto listener = spawn(runtime.executor(), [&]() -> Task<void> {
    for (;;) {
      auto got = co_await rx.recv();
      // A close is forwarded as the text "closed" so the test can tell it from a message.
      echo.send(got.is_closed() ? "closed" : *got);
      if (got.is_closed()) co_return;
    }
  });
  settle();  // the listener is now waiting
  tx->send("line");
  EXPECT_EQ(*run(runtime, echoed.recv()), "line");
  // Lets the listener go back to awaiting, so the reset below wakes a pending recv with the close.
  settle();
  tx.reset();
  EXPECT_EQ(*run(runtime, echoed.recv()), "closed");
  EXPECT_EQ(run(runtime, listener.join()), TaskExit::completed);
}

TEST(Broadcast, SendingWithoutReceiversIsNoErrorAndReceiversSeeOnlyLaterMessages) {
  auto tx = make_broadcast<int>(16);
  // send returns how many receivers it reached. Here that is 0, then 1 with early, then 2 with
  // both.
  EXPECT_EQ(tx.send(1), 0u);
  auto early = tx.subscribe();
  EXPECT_TRUE(early.try_recv().is_empty()) << "a message sent before subscribing is never delivered";
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);

  EXPECT_EQ(*early.try_recv(), 2);
  EXPECT_EQ(*early.try_recv(), 3);
  EXPECT_EQ(*late.try_recv(), 3);
  EXPECT_TRUE(late.try_recv().is_empty());
  { auto gone = std::move(late); }
  // late was moved into gone and destroyed with it, so the moved subscription ended and only early
  // is counted.
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ManySendersOnManyThreadsReachEveryWaitingReceiverInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  constexpr int kReceivers = 3;
  struct Message {
    int thread;
    int seq;
  };
  Runtime runtime(4);
  // The capacity equals the total message count, so no receiver can lag and every message must
  // arrive.
  auto tx = std::make_optional(make_broadcast<Message>(kThreads * kPerThread));
  std::vector<BroadcastReceiver<Message>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx->subscribe());

  std::atomic<int> disorder{0};
  std::vector<std::atomic<int>> received(kReceivers);
  std::vector<TaskHandle> listeners;
  for (int i = 0; i < kReceivers; ++i) {
    listeners.push_back(spawn(runtime.executor(), [&, i]() -> Task<void> {
      // next[t] is the sequence number expected next from sender thread t. Order is checked only
      // within each sender, not across senders.
      std::vector<int> next(kThreads, 0);
      for (;;) {
        auto got = co_await receivers[static_cast<std::size_t>(i)].recv();
        if (got.is_closed()) co_return;
        // A lag or any other non-value result also counts as disorder.
        if (!got.has_value() || got->seq != next[static_cast<std::size_t>(got->thread)]++) ++disorder;
        ++received[static_cast<std::size_t>(i)];
      }
    }));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the sender, so the channel's sender count covers the
    // threads as well as tx.
    senders.emplace_back([sender = *tx, t] {
      for (int seq = 0; seq < kPerThread; ++seq) sender.send(Message{t, seq});
    });
  }
  for (auto& sender : senders) sender.join();
  tx.reset();  // the last sender: the listeners drain and read closed

  for (auto& listener : listeners) ASSERT_EQ(run(runtime, listener.join()), TaskExit::completed);
  // Each of the three receivers must get all 8 * 5000 = 40000 messages.
  for (auto& count : received) EXPECT_EQ(count.load(), kThreads * kPerThread);
  EXPECT_EQ(disorder.load(), 0);
}

TEST(Broadcast, AnAbortedReceiveTakesNoMessage) {
  Runtime runtime(2);
  auto tx = make_broadcast<int>(4);
  auto rx = tx.subscribe();
  // The receive is aborted before any message exists; the test checks that it consumed nothing.
  auto waiting = spawn(runtime.executor(), [&]() -> Task<void> { (void)co_await rx.recv(); });
  settle();
  waiting.abort();
  EXPECT_EQ(run(runtime, waiting.join()), TaskExit::aborted);
  // Sent after the abort, 7 must still reach the receiver's next try_recv.
  tx.send(7);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 7);
}

struct HistoryCase {
  std::size_t capacity;
  std::size_t byte_budget;
  std::vector<std::string> sent;     // before the receiver subscribes, nobody listening
  std::size_t history;               // asked for
  std::vector<std::string> replayed; // what the receiver reads first
};

// Budget 0 puts no byte limit in place, since case two keeps all three. Budget 6 with three 3-byte
// texts drops "aaa", leaving 6 bytes. Budget 2 still keeps "bbbbb" alone. Six 1 MiB texts under a
// 4 MiB budget leave four. History 0 replays nothing.
TEST(Broadcast, AHistoryChannelKeepsItsNewestMessagesWithinCapacityAndBudget) {
  const std::string mib(1024 * 1024, 'x');
  const std::vector<HistoryCase> cases = {
      {8, 0, {"a", "b", "c"}, 2, {"b", "c"}},
      {8, 0, {"a", "b", "c"}, 10, {"a", "b", "c"}},
      {2, 0, {"a", "b", "c"}, 10, {"b", "c"}},
      {8, 6, {"aaa", "bbb", "ccc"}, 10, {"bbb", "ccc"}},   // the budget drops the oldest
      {8, 2, {"a", "bbbbb"}, 10, {"bbbbb"}},               // the newest stays, whatever its size
      {1024, 4 * mib.size(), {mib, mib, mib, mib, mib, mib}, 1000, {mib, mib, mib, mib}},
      {8, 0, {"a", "b"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", budget " << c.byte_budget << ", history "
                                      << c.history << ", sent " << c.sent.size());
    auto tx = make_history_broadcast(c.capacity, c.byte_budget);
    // No receiver exists yet, so each send reaches 0, yet the messages are retained for history.
    for (const auto& text : c.sent) EXPECT_EQ(tx.send(text), 0u);
    auto rx = tx.subscribe_with_history(c.history);
    for (const auto& expected : c.replayed) {
      auto next = rx.try_recv();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, expected);
    }
    // After the replay the receiver behaves like an ordinary subscriber and gets later sends.
    EXPECT_TRUE(rx.try_recv().is_empty());
    tx.send("later");
    auto later = rx.try_recv();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, "later");
  }
}

TEST(Broadcast, AReceiverBehindTheByteBudgetIsToldWhatItMissed) {
  // Budget 10 holds two 4-byte messages (8 bytes), since three would need 12. Of six sent, 6 - 2 =
  // 4 are reported missed.
  auto tx = make_history_broadcast(1024, 10);
  auto rx = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send("1234");  // two of them fit
  auto first = rx.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), 4u);
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.try_recv().is_empty());
}

}  // namespace
}  // namespace hq::core
