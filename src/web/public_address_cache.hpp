#pragma once
// The host's public address as the dashboard's network route gives it: the
// answer of the last look-up while it is young (a found address for a
// minute, a failed look-up for ten seconds), with at most one look-up under
// way, whose answer every caller waiting meanwhile shares. Anyone on the
// network may ask the route, so its callers must not decide how often the
// outside services are asked.

#include "core/rw_lock.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace hq::web {

class PublicAddressCache {
 public:
  using LookUp = std::function<core::Task<std::optional<std::string>>()>;

  explicit PublicAddressCache(LookUp look_up, std::chrono::milliseconds found_for = std::chrono::seconds(60),
                              std::chrono::milliseconds failed_for = std::chrono::seconds(10));

  core::Task<std::optional<std::string>> get();

 private:
  struct Answer {
    std::optional<std::string> address;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<Answer> fresh();

  LookUp look_up_;
  std::chrono::milliseconds found_for_;
  std::chrono::milliseconds failed_for_;
  core::Mutex flight_;  // held by the look-up under way
  std::mutex mutex_;
  std::optional<Answer> last_;
};

}  // namespace hq::web
