// The disk floor tests mount small file systems of their own. They do it in
// a mount namespace of this process, made before any thread exists (every
// thread made later shares it), so nothing they mount is seen outside.

#include "disk/small_disk.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

namespace hq::disk_test {
namespace {
bool g_own_mounts = false;
}  // namespace

bool own_mount_namespace() { return g_own_mounts; }

}  // namespace hq::disk_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  hq::disk_test::g_own_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!hq::disk_test::g_own_mounts) {
    std::fprintf(stderr, "disk floor tests: no mount namespace of our own (needs root); they are skipped\n");
  }
  return RUN_ALL_TESTS();
}
