#pragma once
// A home network made of network namespaces for the gateway tests:
//
//   this process (10.77.0.2) -- veth -- gateway (10.77.0.1 | 10.99.0.1) -- veth -- internet (10.99.0.2)
//
// This process (already in a namespace of its own, made in main) is the
// machine on the LAN side, with its default route through the gateway. The
// namespaces go when the network goes.

#include <functional>
#include <string>

namespace hq::server::testing {

inline constexpr const char* kGatewayLan = "10.77.0.1";
inline constexpr const char* kGatewayWan = "10.99.0.1";
inline constexpr const char* kLanAddress = "10.77.0.2";

// Runs a shell command, its output dropped; true when it succeeded.
bool sh(const std::string& command);

class GatewayNetwork {
 public:
  GatewayNetwork();
  ~GatewayNetwork();
  GatewayNetwork(const GatewayNetwork&) = delete;
  GatewayNetwork& operator=(const GatewayNetwork&) = delete;

  // Empty when the network is up; otherwise why it could not be made here
  // (a test then skips) or what failed.
  const std::string& problem() const { return problem_; }
  bool skipped() const { return skipped_; }

  const std::string& gateway() const { return gateway_; }    // the namespace
  const std::string& internet() const { return internet_; }  // the namespace
  const std::string& gateway_lan_interface() const { return gateway_lan_; }
  const std::string& gateway_wan_interface() const { return gateway_wan_; }

 private:
  std::string gateway_, internet_, gateway_lan_, gateway_wan_;
  bool made_gateway_ = false, made_internet_ = false, skipped_ = false;
  std::string problem_;
};

// Runs `work` on a thread of its own that has entered the network namespace
// `netns`; sockets it opens belong to that namespace. Returns when `work` does.
void in_namespace(const std::string& netns, const std::function<void()>& work);
// Opens the namespace's file for setns() on the calling thread; true on success.
bool enter_namespace(const std::string& netns);

}  // namespace hq::server::testing
