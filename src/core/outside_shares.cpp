/*
 * Sizes the look-up and transfer semaphores from the blocking pool and implements take_place,
 * which waits for a permit until a stop request or an optional time limit. Without a limit, only
 * the stop can end the wait. With a limit, the acquire races a steady_timer, and when the timer
 * wins the pending acquire is cancelled, so the caller leaves the queue rather than taking a place
 * later.
 */
#include "core/outside_shares.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace hq::core {
namespace {

// A place of `share` within `limit`; none past it (the wait leaves the queue).
Task<std::optional<Permit>> acquire_within(std::shared_ptr<Semaphore> share, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A free place is taken at once, without creating a timer.
  if (auto free = share->try_acquire()) co_return std::move(free);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The || operator cancels whichever operation loses; index 0 means the acquire finished first.
  auto first = co_await (share->acquire() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

// For example, a 64-thread pool gives 4 places per look-up kind and 8 transfer places; fewer than
// 16 threads still gives 1.
std::size_t lookup_places() { return std::max<std::size_t>(1, blocking_thread_count() / 16); }

std::size_t transfer_places() { return std::max<std::size_t>(1, blocking_thread_count() / 8); }

LookupShares::LookupShares() {
  for (auto& share : shares_) share = std::make_shared<Semaphore>(lookup_places());
}

Task<PlaceWait> take_place(std::shared_ptr<Semaphore> share, std::stop_token stop,
                           std::optional<std::chrono::milliseconds> limit) {
  PlaceWait outcome;
  // No share means no bound: an empty Permit counts as a place.
  if (!share) {
    outcome.permit.emplace();
    co_return outcome;
  }
  if (!limit) {
    outcome.permit = co_await unless_stopped(share->acquire(), std::move(stop));
    co_return outcome;
  }
  auto waited = co_await unless_stopped(acquire_within(std::move(share), *limit), std::move(stop));
  if (!waited) co_return outcome;  // stopped
  outcome.permit = std::move(*waited);
  // The stop case has already returned above, so a missing permit here means the timer won.
  outcome.waited_too_long = !outcome.permit;
  co_return outcome;
}

}  // namespace hq::core
