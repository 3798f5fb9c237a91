#pragma once
// The firewall rules a running server needs, in the order they are added
// and removed: TCP on the game port for Java, UDP on it for Bedrock, and for
// Java with Geyser the TCP rule and then, with a Bedrock port, UDP on that.

#include "server/model/server_config.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace hq::server {

struct PortRule {
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t port = 0;
};

inline std::vector<PortRule> firewall_rules(const ServerConfig& config) {
  if (config.edition == Edition::bedrock) return {PortRule{"UDP", config.port}};
  std::vector<PortRule> rules{PortRule{"TCP", config.port}};
  if (config.edition == Edition::javageyser && config.bedrock_port) rules.push_back(PortRule{"UDP", *config.bedrock_port});
  return rules;
}

}  // namespace hq::server
