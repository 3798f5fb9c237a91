#pragma once
// Runs a piece of a test in a child process, for what a test may change only
// in a process of its own (its mounts, its system call filter).

#include <functional>

namespace hq::test {

enum class ChildRun {
  passed,       // `work` ran and no expectation of it failed
  failed,       // an expectation failed (GoogleTest printed it), or the child died
  unavailable,  // `prepare` could not make the child's surroundings on this system
};

// Forks; the child runs `prepare` and, when it succeeds, `work`. The child's
// GoogleTest failures are printed as usual and make the run `failed`.
ChildRun in_child(const std::function<bool()>& prepare, const std::function<void()>& work);

}  // namespace hq::test
