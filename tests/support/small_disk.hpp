#pragma once
// A small disk for tests of full file systems: `on_small_disk` runs a piece
// of a test in a child process that sees a fresh tmpfs at a folder, in a
// mount namespace of the child's own (a user namespace of its own too where
// the test runs without privileges), so nothing of it reaches the machine.

#include "support/child_run.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace hq::test {

using SmallDiskRun = ChildRun;

// Mounts a tmpfs with `mount_options` ("size=64m,nr_inodes=1000") at `at`,
// an existing folder, in a child process, and runs `work` there (see
// `in_child`); `unavailable` where this system lets no test mount a file system.
SmallDiskRun on_small_disk(const std::filesystem::path& at, const std::string& mount_options,
                           const std::function<void()>& work);

}  // namespace hq::test
