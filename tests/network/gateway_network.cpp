/*
 * Builds the test home network by running ip commands, and lets test code run on threads placed
 * inside its namespaces. The constructor names the gateway and internet namespaces after this
 * process's id, makes them, then wires veth pairs, addresses, routes and forwarding, stopping at
 * the first failing step and reporting it through problem(). The destructor deletes only the
 * namespaces it made. in_namespace runs work on a fresh thread because setns moves only the
 * calling thread.
 */
#include "network/gateway_network.hpp"

#include "network/network_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace hq::server::testing {

// Both a command that could not be started and one that exits nonzero count as failure.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

GatewayNetwork::GatewayNetwork() {
  if (!isolated_network()) {
    skipped_ = true;
    problem_ = "needs a network namespace of its own (unshare is not allowed)";
    return;
  }
  const std::string n = std::to_string(::getpid());
  gateway_ = "hqgw-" + n;
  internet_ = "hqnet-" + n;
  // Failing here marks the run skipped since nothing exists yet; later failures leave skipped_
  // false, so the test reports the problem instead.
  if (!sh("ip netns add " + gateway_)) {
    skipped_ = true;
    problem_ = "cannot make network namespaces here (ip netns add failed)";
    return;
  }
  made_gateway_ = true;
  if (!sh("ip netns add " + internet_)) {
    problem_ = "ip netns add " + internet_ + " failed";
    return;
  }
  made_internet_ = true;
  const std::string lan = "hqc" + n, isp = "hqi" + n;
  gateway_lan_ = "hqg" + n;
  gateway_wan_ = "hqw" + n;
  const std::vector<std::string> steps = {
      "ip link add " + lan + " type veth peer name " + gateway_lan_ + " netns " + gateway_,
      "ip -n " + gateway_ + " link add " + gateway_wan_ + " type veth peer name " + isp + " netns " + internet_,
      "ip -n " + gateway_ + " link set lo up",
      "ip -n " + internet_ + " link set lo up",
      "ip -n " + internet_ + " addr add 10.99.0.2/24 dev " + isp,
      "ip -n " + internet_ + " link set " + isp + " up",
      "ip -n " + gateway_ + " addr add 10.99.0.1/24 dev " + gateway_wan_,
      "ip -n " + gateway_ + " link set " + gateway_wan_ + " up",
      "ip -n " + gateway_ + " addr add 10.77.0.1/24 dev " + gateway_lan_,
      "ip -n " + gateway_ + " link set " + gateway_lan_ + " up",
      "ip addr add 10.77.0.2/24 dev " + lan,
      "ip link set " + lan + " up",
      "ip route add default via 10.77.0.1",
      "ip -n " + internet_ + " route add 10.77.0.0/24 via 10.99.0.1",
      "ip netns exec " + gateway_ + " sysctl -qw net.ipv4.ip_forward=1",
  };
  for (const auto& step : steps) {
    if (!sh(step)) {
      problem_ = step + " failed";
      return;
    }
  }
}

GatewayNetwork::~GatewayNetwork() {
  if (made_internet_) sh("ip netns del " + internet_);
  if (made_gateway_) sh("ip netns del " + gateway_);
}

bool enter_namespace(const std::string& netns) {
  const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return entered;
}

void in_namespace(const std::string& netns, const std::function<void()>& work) {
  // The capture by reference holds because join waits for the thread before netns and work go out
  // of scope.
  std::thread inside([&] {
    if (enter_namespace(netns)) work();
  });
  inside.join();
}

}  // namespace hq::server::testing
