#pragma once
// Letting go of an object that work it started may still hold for a moment.
//
// A server manager's background work (a process's exit handling, a paced
// save) holds the manager while it runs, so the manager and the servers
// folder's lock it owns can outlive the test's last reference by a few
// milliseconds. A test that takes the folder again right away must wait.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace hq::test {

// Waits until nothing holds what `gone` points to any more; throws after
// `limit`, naming `what`.
template <class T>
void wait_until_gone(const std::weak_ptr<T>& gone, const char* what,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone.expired()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(std::string(what) + " was still held by work it started");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Drops `held` and waits until nothing else holds its object either.
template <class T>
void let_go(std::shared_ptr<T>& held, const char* what = "the object") {
  const std::weak_ptr<T> gone = held;
  held.reset();
  wait_until_gone(gone, what);
}

}  // namespace hq::test
