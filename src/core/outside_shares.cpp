#include "core/outside_shares.hpp"

#include <algorithm>
#include <utility>

namespace hq::core {

std::size_t lookup_places() { return std::max<std::size_t>(2, blocking_thread_count() / 4); }

std::size_t transfer_places() { return std::max<std::size_t>(1, blocking_thread_count() / 8); }

Task<std::optional<Permit>> take_place(std::shared_ptr<Semaphore> share, std::stop_token stop) {
  if (!share) co_return std::optional<Permit>(Permit{});
  co_return co_await unless_stopped(share->acquire(), std::move(stop));
}

}  // namespace hq::core
