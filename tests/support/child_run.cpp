/*
 * Forks, runs `prepare` and then `work` in the child, and turns its exit status into a result: 77
 * from a refused `prepare` means unavailable, 0 means passed, and anything else, a signal
 * included, means failed.
 */
#include "support/child_run.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace hq::test {

ChildRun in_child(const std::function<bool()>& prepare, const std::function<void()>& work) {
  constexpr int kUnavailable = 77;
  const pid_t child = ::fork();
  if (child < 0) return ChildRun::unavailable;
  if (child == 0) {
    if (!prepare()) ::_exit(kUnavailable);
    work();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return ChildRun::unavailable;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildRun::passed : ChildRun::failed;
}

}  // namespace hq::test
