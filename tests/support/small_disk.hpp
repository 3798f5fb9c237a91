#pragma once
// A small disk for tests of full file systems: `on_small_disk` runs a piece
// of a test in a child process that sees a fresh tmpfs at a folder, in a
// mount namespace of the child's own (a user namespace of its own too where
// the test runs without privileges), so nothing of it reaches the machine.

#include <filesystem>
#include <functional>
#include <string>

namespace hq::test {

enum class SmallDiskRun {
  passed,       // `work` ran and no expectation of it failed
  failed,       // an expectation failed (GoogleTest printed it), or the child died
  unavailable,  // this system lets no test mount a file system
};

// Mounts a tmpfs with `mount_options` ("size=64m,nr_inodes=1000") at `at`,
// an existing folder, in a child process, and runs `work` there. The child's
// GoogleTest failures are printed as usual and make the run `failed`.
SmallDiskRun on_small_disk(const std::filesystem::path& at, const std::string& mount_options,
                           const std::function<void()>& work);

}  // namespace hq::test
