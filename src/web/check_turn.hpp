#pragma once
// Waiting, on a request's behalf, for something another request already
// started (a token's check, the public-address look-up) or for a place: the
// connection is told (Request::CheckTurn), may be closed meanwhile to make
// room, and the wait then ends at once.

#include "core/unless_stopped.hpp"
#include "web/http.hpp"

#include <optional>

namespace hq::web {

// What `wait` gives, or nothing when the connection was closed meanwhile.
// Without a turn (a request made without a connection) it simply waits.
template <class T>
core::Task<std::optional<T>> in_turn(core::Task<T> wait, const Request::CheckTurn* turn) {
  if (turn == nullptr || !turn->waiting) co_return std::optional<T>(co_await std::move(wait));
  if (!turn->waiting(true)) co_return std::nullopt;
  auto held = co_await core::unless_stopped(std::move(wait), turn->closed);
  if (!turn->waiting(false)) held.reset();
  co_return held;
}

}  // namespace hq::web
