// The network tests run in a network namespace of their own where the system
// allows one, so that nothing they send can leave this machine: only the
// loopback interface, with the documentation address 203.0.113.7 added to it
// as the network's "public" address.

#include "network/network_support.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace hq::server::testing {
namespace {
bool g_isolated = false;
}  // namespace

bool isolated_network() { return g_isolated; }

}  // namespace hq::server::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: every thread made later shares the namespace.
  if (::unshare(CLONE_NEWNET) == 0) {
    hq::server::testing::g_isolated =
        std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0;
  }
  if (!hq::server::testing::g_isolated) {
    std::fprintf(stderr, "network tests: no network namespace of our own (unshare or ip failed); "
                         "tests that need one are skipped\n");
  }
  return RUN_ALL_TESTS();
}
