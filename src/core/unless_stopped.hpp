#pragma once
// Waits for something unless a stop comes first: a wait for a place (a lock,
// a permit, the end of a task) that a client who went away should leave at
// once, without taking what it waited for.
//
//   auto permit = co_await unless_stopped(places.acquire(), request.disconnected);
//   if (!permit) co_return ...;  // the stop came first; no permit was taken
//
// The wait is cancelled when the stop comes: it must end on cancellation, as
// the run time's own waits do (a cancelled one takes nothing). A stop already
// requested ends it before it begins. The caller must run on a strand (a
// connection's or a spawned task's), where the stop is delivered as a step
// of its own.

#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace hq::core {

template <class T>
Task<std::optional<T>> unless_stopped(Task<T> wait, std::stop_token stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop.stop_requested()) co_return std::nullopt;
  if (!stop.stop_possible()) co_return std::optional<T>(co_await std::move(wait));
  const auto executor = co_await boost::asio::this_coro::executor;
  using Timer = boost::asio::steady_timer;
  auto stopped = std::make_shared<Timer>(executor, Timer::time_point::max());
  std::optional<T> outcome;
  {
    // The stop may come on any thread; the timer is touched on the strand only.
    const std::stop_callback on_stop(stop, [executor, weak = std::weak_ptr(stopped)] {
      boost::asio::post(executor, [weak] {
        if (const auto timer = weak.lock()) timer->expires_at(Timer::time_point::min());
      });
    });
    auto first = co_await (std::move(wait) || stopped->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) outcome.emplace(std::move(std::get<0>(first)));
  }
  co_return outcome;
}

}  // namespace hq::core
