#pragma once
// The suspended side of the run time's own waiting primitives (locks,
// channels, clocks, task handles). A primitive keeps its waiters in its own
// queue under its own mutex; whoever takes a waiter out of that queue (a
// release, a send, a clock step, a cancellation) completes it exactly once.
//
// Completion never runs the waiting code inline: the outcome is posted to the
// waiter's own executor, so a coroutine resumes where it was running and no
// primitive's mutex is held while user code runs. Values bound into a posted
// completion (a lock guard, a message) are destroyed with it if the executor
// drops it unrun, so a grant is never leaked.
//
// Cancellation (a task abort, a timed-out parallel wait) arrives through the
// handler's cancellation slot; the slot handler asks the primitive to withdraw
// the waiter, which succeeds only while it is still queued. Cancellation
// signals must be emitted on the waiter's executor, as for every Asio
// operation; spawn() gives each task a strand for that reason.

#include <utility>  // Asio's awaitable header uses std::exchange.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>

namespace hq::core::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// One suspended wait that is to be completed with an error code and Values.
template <class... Values>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Posts the outcome to the waiting operation's executor. Called once, by the
  // party that removed the waiter from its queue, with no lock held.
  virtual void complete(ErrorCode error, Values... values) = 0;

  // Completes the wait as cancelled; the values are empty placeholders.
  void abort() { complete(asio::error::operation_aborted, Values{}...); }
};

template <class... Values>
using WaiterPtr = std::shared_ptr<Waiter<Values...>>;

template <class Handler, class... Values>
class HandlerWaiter final : public Waiter<Values...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(ErrorCode error, Values... values) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), error,
                          ... values = std::move(values)]() mutable {
      // The wait is over: a later emit on the slot must not reach this waiter.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      (void)work;
      std::move(handler)(error, std::move(values)...);
    });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      asio::get_associated_executor(std::declval<Handler&>()), asio::execution::outstanding_work.tracked))>;

  Handler handler_;
  WorkExecutor work_;  // keeps the executor's run loop alive while we wait
};

// Lives in the handler's cancellation slot while the wait is pending. It holds
// the waiter weakly: the queue owns it, and a completed waiter is gone.
template <class Withdraw, class... Values>
class WithdrawOnCancel {
 public:
  WithdrawOnCancel(std::weak_ptr<Waiter<Values...>> waiter, Withdraw withdraw)
      : waiter_(std::move(waiter)), withdraw_(std::move(withdraw)) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto waiter = waiter_.lock()) withdraw_(waiter.get());
  }

 private:
  std::weak_ptr<Waiter<Values...>> waiter_;
  Withdraw withdraw_;
};

// Starts an asynchronous wait with the signature void(error_code, Values...).
// `enqueue(WaiterPtr)` runs in the initiation: it either completes the waiter
// at once or stores it in the primitive's queue. `withdraw(Waiter*)` runs on
// cancellation: under the primitive's mutex it removes the waiter if it is
// still queued and then aborts it (and wakes whoever the removal unblocks).
// Both callables must be trivially destructible (capture pointers, not owning
// handles): g++ 12 can destroy the temporaries of a co_await expression twice.
// The primitive outlives the wait; withdraw is never called once the waiter
// has completed.
template <class... Values, class Token, class Enqueue, class Withdraw>
auto async_wait(Token&& token, Enqueue enqueue, Withdraw withdraw) {
  return asio::async_initiate<Token, void(ErrorCode, Values...)>(
      [](auto handler, Enqueue enqueue_fn, Withdraw withdraw_fn) {
        static_assert(std::is_trivially_destructible_v<Enqueue> && std::is_trivially_destructible_v<Withdraw>);
        using HandlerType = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<HandlerType, Values...>>(std::move(handler));
        if (slot.is_connected()) {
          // Installed before the waiter is queued: once queued it may complete
          // and resume on another thread at any moment.
          slot.template emplace<WithdrawOnCancel<Withdraw, Values...>>(std::weak_ptr<Waiter<Values...>>(waiter),
                                                                       std::move(withdraw_fn));
        }
        enqueue_fn(WaiterPtr<Values...>(std::move(waiter)));
      },
      token, std::move(enqueue), std::move(withdraw));
}

}  // namespace hq::core::detail
