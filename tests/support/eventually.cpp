/*
 * Polls `condition` on a steady clock, so a change of the wall clock cannot shorten the wait; the
 * condition is always checked once more before each deadline test.
 */
#include "support/eventually.hpp"

#include <thread>

namespace hq::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace hq::test
