#pragma once
// Waiting in a test for something another thread or process brings about.

#include <chrono>
#include <functional>

namespace hq::test {

// Checks `condition` every 50 ms until it holds; false when `limit` passed first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace hq::test
