#pragma once
// The host's public address as the dashboard's network route gives it: the
// answer of the last look-up while it is young (a found address for a
// minute, a failed look-up for ten seconds), with at most one look-up under
// way, whose answer every caller waiting meanwhile shares. Anyone on the
// network may ask the route, so its callers must not decide how often the
// outside services are asked.
//
// The look-up runs as a task of its own: a caller that stops waiting (its
// connection closed to make room) leaves it going for the others.

#include "core/runtime.hpp"
#include "core/rw_lock.hpp"
#include "web/http.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hq::web {

class PublicAddressCache {
 public:
  using LookUp = std::function<core::Task<std::optional<std::string>>()>;

  explicit PublicAddressCache(LookUp look_up, std::chrono::milliseconds found_for = std::chrono::seconds(60),
                              std::chrono::milliseconds failed_for = std::chrono::seconds(10));

  // The address, none when the look-up found none. A caller with a `turn`
  // waits for the look-up under way as its turn: its connection may be
  // closed meanwhile, and then it gets none at once.
  core::Task<std::optional<std::string>> get(const Request::CheckTurn* turn = nullptr);

 private:
  struct Answer {
    std::optional<std::string> address;
    std::chrono::steady_clock::time_point until;
  };
  // The look-up under way and, once it has ended, its answer.
  struct Flight {
    core::Mutex landed;                     // held by the look-up until it has ended
    std::optional<core::MutexGuard> holding;
    std::optional<std::string> address;
  };
  struct State {
    LookUp look_up;
    std::chrono::milliseconds found_for;
    std::chrono::milliseconds failed_for;
    std::mutex mutex;
    std::optional<Answer> last;
    std::shared_ptr<Flight> flight;
  };

  static core::Task<void> fly(std::shared_ptr<State> state, std::shared_ptr<Flight> flight);

  std::shared_ptr<State> state_;
};

}  // namespace hq::web
