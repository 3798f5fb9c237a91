#pragma once
// The host firewall: inbound rules that open a server's port, found again by
// their name alone.
//
// On Linux the firewall in charge is ufw when it is installed and active,
// otherwise firewalld when it runs; with neither there is nothing to open.
// ufw rules carry the rule name as their comment, so a removal deletes only
// rules this program added. firewalld has no rule names: its rules are
// runtime ports (never permanent ones), opened and closed by port and
// protocol.
//
// The programs run by absolute path with an argument vector (never through a
// shell), with the standard streams on pipes, and each within a time limit;
// a program that outlives it is killed with its process group.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hq::platform {

struct FirewallRule {
  std::string name;      // one argument, blanks included
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t port = 0;
};

struct FirewallSettings {
  std::filesystem::path ufw = "/usr/sbin/ufw";                    // HOLLOWQUILL_UFW
  std::filesystem::path firewall_cmd = "/usr/bin/firewall-cmd";  // HOLLOWQUILL_FIREWALL_CMD
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};

  // The defaults with the two program paths taken from the environment when
  // set (and absolute).
  static FirewallSettings from_environment();
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Both complete when the firewall's programs have ended, failed to start or
  // been cut off; the error says which (nothing is changed on failure).
  virtual core::Task<core::Status> add_rule(FirewallRule rule) = 0;
  virtual core::Task<core::Status> remove_rule(FirewallRule rule) = 0;
};

// The firewall of this machine, looked up again at every call (a firewall
// switched on while Hollowquill runs is used from then on).
std::shared_ptr<Firewall> host_firewall(FirewallSettings settings = FirewallSettings::from_environment());

// The argument vectors, without the program.
namespace firewall_args {
std::vector<std::string> ufw_status();
std::vector<std::string> ufw_status_numbered();
std::vector<std::string> ufw_allow(const FirewallRule& rule);
std::vector<std::string> ufw_delete(unsigned number);
std::vector<std::string> firewalld_state();
std::vector<std::string> firewalld_add(const FirewallRule& rule);
std::vector<std::string> firewalld_remove(const FirewallRule& rule);
}  // namespace firewall_args

// The numbers of the rules in `ufw status numbered` output whose comment is
// exactly `name`, highest first (the order to delete them in).
std::vector<unsigned> ufw_rule_numbers(const std::vector<std::string>& status_lines, const std::string& name);

}  // namespace hq::platform
