#pragma once
// A fixed-capacity broadcast channel: every receiver gets its own copy of each
// message sent after it subscribed, in the order of sending.
//
//   auto tx = make_broadcast<std::string>(64);
//   auto rx = tx.subscribe();
//   tx.send("hello");                         // number of receivers, 0 is fine
//   auto got = co_await rx.recv();            // value, lagged or closed
//
// Sending never waits. The channel holds the last `capacity` messages (and,
// for a channel of texts made with a byte budget, no more of them than fit
// in the budget); a receiver that falls further behind loses the oldest ones,
// its next receive reports how many it missed (lagged), and the receive after
// that returns the oldest message still held. When the last sender copy is
// gone, receivers drain what is held for them and then read closed.
//
// `subscribe_with_history(n)` gives a receiver that first reads the newest n
// messages still held, then everything sent after it subscribed: no message
// twice and none missed in between.
//
// Senders are copyable and may be used from any thread at once. A receiver is
// moved, not copied, and is used by one task at a time; the channel outlives
// every handle, so either side may go first.

#include "core/runtime.hpp"
#include "core/waiter.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hq::core {

// The receiver was too far behind: `count` messages were lost.
struct Lagged {
  std::uint64_t count = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and nothing is left for this receiver.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

// No message is ready yet (only from try_recv).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The outcome of one receive.
template <class T>
class RecvResult {
 public:
  RecvResult() = default;  // closed
  RecvResult(T value) : state_(std::in_place_type<T>, std::move(value)) {}  // NOLINT: implicit by design
  RecvResult(Lagged lagged) : state_(lagged) {}                             // NOLINT
  RecvResult(Closed closed) : state_(closed) {}                             // NOLINT
  RecvResult(Empty empty) : state_(empty) {}                                // NOLINT

  bool has_value() const noexcept { return std::holds_alternative<T>(state_); }
  explicit operator bool() const noexcept { return has_value(); }
  bool is_lagged() const noexcept { return std::holds_alternative<Lagged>(state_); }
  bool is_closed() const noexcept { return std::holds_alternative<Closed>(state_); }
  bool is_empty() const noexcept { return std::holds_alternative<Empty>(state_); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The number of lost messages when lagged, else 0.
  std::uint64_t missed() const noexcept {
    const auto* lagged = std::get_if<Lagged>(&state_);
    return lagged ? lagged->count : 0;
  }

 private:
  std::variant<Closed, Lagged, Empty, T> state_;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastChannel {
 public:
  using RecvWaiter = Waiter<RecvResult<T>>;

  // `byte_budget` 0: no limit but the capacity.
  explicit BroadcastChannel(std::size_t capacity, std::size_t byte_budget = 0)
      : ring_(capacity), byte_budget_(byte_budget) {}

  std::size_t send(T value) {
    std::vector<std::pair<WaiterPtr<RecvResult<T>>, T>> ready;
    std::size_t receivers = 0;
    {
      std::lock_guard guard(mutex_);
      receivers = receivers_;
      // Nobody to hand it to; a channel that keeps a history still keeps it.
      if (receivers == 0 && !keeps_history_) return 0;
      // Receivers wait only when they have read everything, so each waiting
      // one takes this message now.
      ready.reserve(waiting_.size());
      for (auto& waiting : waiting_) {
        waiting.cursor->next = tail_ + 1;
        ready.emplace_back(std::move(waiting.waiter), value);
      }
      waiting_.clear();
      store_locked(std::move(value));
    }
    for (auto& [waiter, message] : ready) waiter->complete({}, RecvResult<T>(std::move(message)));
    return receivers;
  }

  // Messages sent while nobody listens are kept too, for later histories.
  void keep_history() {
    std::lock_guard guard(mutex_);
    keeps_history_ = true;
  }

  struct Cursor {
    std::uint64_t next = 0;  // position of the next message to read
  };

  // A cursor that first reads the newest `history` messages still held.
  std::unique_ptr<Cursor> subscribe(std::size_t history = 0) {
    std::lock_guard guard(mutex_);
    ++receivers_;
    const std::uint64_t held = tail_ - head_;
    return std::make_unique<Cursor>(Cursor{tail_ - std::min<std::uint64_t>(held, history)});
  }

  void unsubscribe() {
    std::lock_guard guard(mutex_);
    --receivers_;
  }

  void add_sender() {
    std::lock_guard guard(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::vector<WaiterPtr<RecvResult<T>>> closed;
    {
      std::lock_guard guard(mutex_);
      if (--senders_ > 0) return;
      for (auto& waiting : waiting_) closed.push_back(std::move(waiting.waiter));
      waiting_.clear();
    }
    for (auto& waiter : closed) waiter->complete({}, RecvResult<T>(Closed{}));
  }

  std::size_t receiver_count() {
    std::lock_guard guard(mutex_);
    return receivers_;
  }

  RecvResult<T> try_recv(Cursor& cursor) {
    std::lock_guard guard(mutex_);
    return take_locked(cursor);
  }

  void enqueue(Cursor& cursor, WaiterPtr<RecvResult<T>> waiter) {
    RecvResult<T> result;
    {
      std::lock_guard guard(mutex_);
      result = take_locked(cursor);
      if (result.is_empty()) {
        waiting_.push_back(Waiting{&cursor, std::move(waiter)});
        return;
      }
    }
    waiter->complete({}, std::move(result));
  }

  void withdraw(const RecvWaiter* waiter) {
    WaiterPtr<RecvResult<T>> withdrawn;
    {
      std::lock_guard guard(mutex_);
      const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                      [waiter](const Waiting& entry) { return entry.waiter.get() == waiter; });
      if (found == waiting_.end()) return;  // a message or the close is on its way
      withdrawn = std::move(found->waiter);
      waiting_.erase(found);
    }
    withdrawn->abort();
  }

 private:
  struct Waiting {
    Cursor* cursor;
    WaiterPtr<RecvResult<T>> waiter;
  };

  std::size_t slot(std::uint64_t position) const { return static_cast<std::size_t>(position % ring_.size()); }

  static std::size_t weight(const T& value) {
    if constexpr (requires { value.size(); }) {
      return value.size();
    } else {
      return 0;
    }
  }

  // Stores the message, dropping the oldest ones past the capacity or the
  // byte budget (the newest message is always kept).
  void store_locked(T value) {
    if (tail_ - head_ == ring_.size()) drop_oldest_locked();
    bytes_held_ += weight(value);
    ring_[slot(tail_)] = std::move(value);
    ++tail_;
    while (byte_budget_ != 0 && bytes_held_ > byte_budget_ && tail_ - head_ > 1) drop_oldest_locked();
  }

  void drop_oldest_locked() {
    auto& oldest = ring_[slot(head_)];
    bytes_held_ -= weight(*oldest);
    oldest.reset();  // its memory goes now, not when the slot is reused
    ++head_;
  }

  RecvResult<T> take_locked(Cursor& cursor) {
    if (cursor.next < tail_) {
      if (cursor.next < head_) {
        const std::uint64_t missed = head_ - cursor.next;
        cursor.next = head_;
        return Lagged{missed};
      }
      return RecvResult<T>(T(*ring_[slot(cursor.next++)]));
    }
    if (senders_ == 0) return Closed{};
    return Empty{};
  }

  std::mutex mutex_;
  std::vector<std::optional<T>> ring_;
  std::size_t byte_budget_ = 0;
  std::size_t bytes_held_ = 0;
  bool keeps_history_ = false;
  std::uint64_t head_ = 0;  // position of the oldest message held
  std::uint64_t tail_ = 0;  // position of the next message sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  std::vector<Waiting> waiting_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      channel_ = std::move(other.channel_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // Waits for the next message; never returns empty.
  Task<RecvResult<T>> recv() {
    if (auto result = channel_->try_recv(*cursor_); !result.is_empty()) co_return result;
    auto* channel = channel_.get();
    auto* cursor = cursor_.get();
    co_return co_await detail::async_wait<RecvResult<T>>(
        asio::use_awaitable,
        [channel, cursor](detail::WaiterPtr<RecvResult<T>> waiter) { channel->enqueue(*cursor, std::move(waiter)); },
        [channel](detail::Waiter<RecvResult<T>>* waiter) { channel->withdraw(waiter); });
  }

  // Takes the next message if one is ready, else empty.
  RecvResult<T> try_recv() { return channel_->try_recv(*cursor_); }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastChannel<T>> channel, std::size_t history)
      : channel_(std::move(channel)), cursor_(channel_->subscribe(history)) {}

  void leave() {
    if (channel_) channel_->unsubscribe();
    channel_.reset();
    cursor_.reset();
  }

  std::shared_ptr<detail::BroadcastChannel<T>> channel_;
  std::unique_ptr<typename detail::BroadcastChannel<T>::Cursor> cursor_;  // stable while a recv waits
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : channel_(other.channel_) {
    if (channel_) channel_->add_sender();
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      leave();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~BroadcastSender() { leave(); }

  // Hands `value` to every current receiver and returns how many there are;
  // with none the message is dropped and 0 is returned.
  std::size_t send(T value) const { return channel_->send(std::move(value)); }

  // A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(channel_, 0); }
  // A new receiver that first sees the newest `history` messages still held.
  BroadcastReceiver<T> subscribe_with_history(std::size_t history) const {
    return BroadcastReceiver<T>(channel_, history);
  }

  std::size_t receiver_count() const { return channel_->receiver_count(); }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  friend BroadcastSender<std::string> make_history_broadcast(std::size_t capacity, std::size_t byte_budget);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastChannel<T>> channel) : channel_(std::move(channel)) {}

  void leave() {
    if (channel_) channel_->drop_sender();
    channel_.reset();
  }

  std::shared_ptr<detail::BroadcastChannel<T>> channel_;
};

// A new channel holding up to `capacity` (at least 1) messages, and its first
// sender. It has no receiver yet.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a broadcast channel needs a capacity of at least one message");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastChannel<T>>(capacity));
}

// A channel of texts that keeps its last `capacity` messages, at most
// `byte_budget` bytes of them (the newest is always kept), also while nobody
// listens, for receivers that subscribe with a history.
inline BroadcastSender<std::string> make_history_broadcast(std::size_t capacity, std::size_t byte_budget) {
  if (capacity == 0) throw std::invalid_argument("a broadcast channel needs a capacity of at least one message");
  auto channel = std::make_shared<detail::BroadcastChannel<std::string>>(capacity, byte_budget);
  channel->keep_history();
  return BroadcastSender<std::string>(std::move(channel));
}

}  // namespace hq::core
