#pragma once
// Turns keyed by what they guard (a file, a folder): everyone who asks for one
// key while somebody holds its turn or waits for it gets the same Mutex. A
// turn nobody holds or waits for is forgotten and made again when it is next
// asked for. The table's own lock is a leaf, held only inside `of`.

#include "core/rw_lock.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace hq::core {

template <class Key>
class Turns {
 public:
  std::shared_ptr<Mutex> of(const Key& key) {
    const std::lock_guard guard(mutex_);
    if (auto held = table_[key].lock()) return held;
    std::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
    auto turn = std::make_shared<Mutex>();
    table_[key] = turn;
    return turn;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<Mutex>> table_;
};

}  // namespace hq::core
