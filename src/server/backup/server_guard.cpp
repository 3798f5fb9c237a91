#include "server/backup/server_guard.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

namespace hq::server::backup {

namespace asio = boost::asio;

// A channel with room for one message works as a fair lock: holding the guard
// is having a message in the channel; waiters queue on the send.
struct ServerLock::Slot {
  explicit Slot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ServerLock& ServerLock::operator=(ServerLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ServerLock::~ServerLock() { release(); }

void ServerLock::release() noexcept {
  if (slot_) {
    slot_->channel.try_receive([](boost::system::error_code) {});
    slot_.reset();
  }
}

std::shared_ptr<ServerLock::Slot> ServerGuards::slot(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<ServerLock::Slot>(core::blocking_pool().get_executor());
  return slot;
}

core::Task<ServerLock> ServerGuards::acquire(std::string key) {
  auto held = slot(key);
  co_await held->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return ServerLock(std::move(key), std::move(held));
}

std::optional<ServerLock> ServerGuards::try_acquire(const std::string& key) {
  auto held = slot(key);
  if (!held->channel.try_send(boost::system::error_code{})) return std::nullopt;
  return ServerLock(key, std::move(held));
}

}  // namespace hq::server::backup
