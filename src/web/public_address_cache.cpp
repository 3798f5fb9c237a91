#include "web/public_address_cache.hpp"

#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "web/check_turn.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace hq::web {

PublicAddressCache::PublicAddressCache(LookUp look_up, std::chrono::milliseconds found_for,
                                       std::chrono::milliseconds failed_for)
    : state_(std::make_shared<State>()) {
  state_->look_up = std::move(look_up);
  state_->found_for = found_for;
  state_->failed_for = failed_for;
}

core::Task<void> PublicAddressCache::fly(std::shared_ptr<State> state, std::shared_ptr<Flight> flight) {
  // However the look-up ends, the next caller may start another, and those
  // waiting for this one go on.
  struct Landing {
    State& state;
    Flight& flight;
    ~Landing() {
      {
        const std::lock_guard lock(state.mutex);
        if (state.flight.get() == &flight) state.flight.reset();
      }
      flight.holding.reset();
    }
  } landing{*state, *flight};
  auto address = co_await state->look_up();
  if (!address) {
    log::get(log::kWebRoutes)
        .warn("could not determine public IPv4 from any external lookup service — falling back to the local LAN "
              "address for join addresses");
  }
  const std::lock_guard lock(state->mutex);
  state->last = Answer{address, std::chrono::steady_clock::now() + (address ? state->found_for : state->failed_for)};
  flight->address = std::move(address);
}

core::Task<std::optional<std::string>> PublicAddressCache::get(const Request::CheckTurn* turn) {
  // The look-up is nobody's step: it runs on the run time, not on the strand of the caller's connection.
  core::Executor executor = co_await boost::asio::this_coro::executor;
  if (const auto* strand = executor.target<boost::asio::strand<core::Executor>>()) {
    executor = strand->get_inner_executor();
  }
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->last && state_->last->until > std::chrono::steady_clock::now()) co_return state_->last->address;
    if (!state_->flight) {
      state_->flight = std::make_shared<Flight>();
      state_->flight->holding = state_->flight->landed.try_lock();
      first = true;
    }
    flight = state_->flight;
  }
  // Started without the lock held: a look-up that need not wait may run at once, here.
  if (first) {
    auto take_off = [state = state_, flight] { return fly(state, flight); };
    core::spawn(executor, take_off);
  }
  auto landing = flight->landed.lock();
  if (!co_await in_turn(std::move(landing), turn)) co_return std::nullopt;
  const std::lock_guard lock(state_->mutex);
  co_return flight->address;
}

}  // namespace hq::web
