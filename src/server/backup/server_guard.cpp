#include "server/backup/server_guard.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

namespace hq::server::backup {

namespace asio = boost::asio;

namespace detail {

// A channel with room for one message works as a fair lock: holding the guard
// is having a message in the channel; waiters queue on the send.
struct GuardSlot {
  explicit GuardSlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;

  core::RwLock folder_writes;
  std::mutex mutex;  // guards the two below
  std::optional<GuardHolder> holder;         // of the guard
  std::optional<GuardHolder> writes_held_by;  // the folder writes, whole or waited for
};

}  // namespace detail

ServerLock& ServerLock::operator=(ServerLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    holder_ = other.holder_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ServerLock::~ServerLock() { release(); }

void ServerLock::release() noexcept {
  if (slot_) {
    {
      const std::lock_guard held(slot_->mutex);
      slot_->holder.reset();
    }
    slot_->channel.try_receive([](boost::system::error_code) {});
    slot_.reset();
  }
}

FolderWritesHeld& FolderWritesHeld::operator=(FolderWritesHeld&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    whole_ = std::move(other.whole_);
  }
  return *this;
}

FolderWritesHeld::~FolderWritesHeld() { release(); }

void FolderWritesHeld::release() noexcept {
  if (!slot_) return;
  // Free first, then no longer named: a write in between is refused as if
  // the hold were still there, never let in while it is.
  whole_.unlock();
  {
    const std::lock_guard held(slot_->mutex);
    slot_->writes_held_by.reset();
  }
  slot_.reset();
}

std::shared_ptr<detail::GuardSlot> ServerGuards::slot(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<detail::GuardSlot>(core::blocking_pool().get_executor());
  return slot;
}

core::Task<ServerLock> ServerGuards::acquire(std::string key, GuardHolder holder) {
  auto held = slot(key);
  co_await held->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  {
    const std::lock_guard named(held->mutex);
    held->holder = holder;
  }
  co_return ServerLock(std::move(key), holder, std::move(held));
}

std::optional<ServerLock> ServerGuards::try_acquire(const std::string& key, GuardHolder holder) {
  auto held = slot(key);
  if (!held->channel.try_send(boost::system::error_code{})) return std::nullopt;
  {
    const std::lock_guard named(held->mutex);
    held->holder = holder;
  }
  return ServerLock(key, holder, std::move(held));
}

std::optional<GuardHolder> ServerGuards::holder(const std::string& key) {
  auto held = slot(key);
  const std::lock_guard named(held->mutex);
  return held->holder;
}

namespace {

// Names the holder of the folder writes while it waits for them; a wait cut
// short (its task aborted) names it no longer.
class Naming {
 public:
  Naming(detail::GuardSlot& slot, GuardHolder holder) : slot_(&slot) {
    const std::lock_guard named(slot_->mutex);
    slot_->writes_held_by = holder;
  }
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;
  ~Naming() {
    if (slot_ == nullptr) return;
    const std::lock_guard named(slot_->mutex);
    slot_->writes_held_by.reset();
  }
  void keep() noexcept { slot_ = nullptr; }

 private:
  detail::GuardSlot* slot_;
};

}  // namespace

core::Task<FolderWritesHeld> ServerGuards::hold_folder_writes(const ServerLock& lock) {
  auto held = slot(lock.key());
  Naming naming(*held, lock.holder());
  auto whole = co_await held->folder_writes.write();
  naming.keep();
  co_return FolderWritesHeld(std::move(whole), std::move(held));
}

std::variant<FolderWrite, GuardHolder> ServerGuards::try_folder_write(const std::string& key) {
  auto held = slot(key);
  {
    const std::lock_guard named(held->mutex);
    if (held->writes_held_by) return *held->writes_held_by;
  }
  // Only a holder named above ever takes the writes whole, and it is named
  // before it asks: a share not given at once is given in a moment.
  for (;;) {
    if (auto share = held->folder_writes.try_read()) return FolderWrite(std::move(*share), held);
    const std::lock_guard named(held->mutex);
    if (held->writes_held_by) return *held->writes_held_by;
  }
}

}  // namespace hq::server::backup
