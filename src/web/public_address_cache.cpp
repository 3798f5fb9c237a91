#include "web/public_address_cache.hpp"

#include "core/log.hpp"

#include <utility>

namespace hq::web {

PublicAddressCache::PublicAddressCache(LookUp look_up, std::chrono::milliseconds found_for,
                                       std::chrono::milliseconds failed_for)
    : look_up_(std::move(look_up)), found_for_(found_for), failed_for_(failed_for) {}

std::optional<PublicAddressCache::Answer> PublicAddressCache::fresh() {
  std::lock_guard lock(mutex_);
  if (last_ && last_->until > std::chrono::steady_clock::now()) return last_;
  return std::nullopt;
}

core::Task<std::optional<std::string>> PublicAddressCache::get() {
  if (auto answer = fresh()) co_return std::move(answer->address);
  auto turn = co_await flight_.lock();
  // A look-up that ended while this caller waited answers for it too.
  if (auto answer = fresh()) co_return std::move(answer->address);
  auto address = co_await look_up_();
  if (!address) {
    log::get(log::kWebRoutes)
        .warn("could not determine public IPv4 from any external lookup service — falling back to the local LAN "
              "address for join addresses");
  }
  std::lock_guard lock(mutex_);
  last_ = Answer{address, std::chrono::steady_clock::now() + (address ? found_for_ : failed_for_)};
  co_return address;
}

}  // namespace hq::web
