// The gateway search on a machine without an IPv4 route: none is made, and
// nothing reaches standard error.

#include "network/network_support.hpp"
#include "server/network/miniupnp_client.hpp"
#include "server/network/upnp.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace hq::server::upnp {
namespace {

using namespace std::chrono_literals;

// What the calls of `work` write to standard error.
template <class Work>
std::string standard_error_of(const test::TempDir& temp, Work work) {
  const auto file = temp.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GatewaySearch, WithoutAnIpv4RouteNothingIsSearchedOrPrinted) {
  // The test binary's own namespace holds only the loopback device.
  if (!testing::isolated_network()) GTEST_SKIP() << "needs a network namespace of its own (unshare is not allowed)";
  ASSERT_FALSE(has_ipv4_route());
  test::TempDir temp;
  std::optional<Gateway> found;
  const std::string printed = standard_error_of(temp, [&] { found = make_miniupnp_client({300ms, {}})->search(CallLimit{std::chrono::steady_clock::now() + 5s, {}}); });
  EXPECT_FALSE(found);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace hq::server::upnp
