#include "core/stop_after.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

namespace hq::core {

// The timer lives on a strand of its own: its handler and the cancel from
// the destructor never run at the same time.
struct StopAfter::State {
  explicit State(const Executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}

  asio::strand<Executor> strand;
  asio::steady_timer timer;
  std::stop_source source;
  std::atomic<bool> expired{false};
};

StopAfter::StopAfter(const Executor& executor, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(executor)) {
  auto arm = [state = state_, limit] {
    state->timer.expires_after(limit);
    state->timer.async_wait([state](const boost::system::error_code& error) {
      if (error) return;
      state->expired = true;
      state->source.request_stop();
    });
  };
  asio::post(state_->strand, std::move(arm));
}

StopAfter::~StopAfter() {
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

std::stop_token StopAfter::token() const noexcept { return state_->source.get_token(); }

bool StopAfter::expired() const noexcept { return state_->expired; }

}  // namespace hq::core
