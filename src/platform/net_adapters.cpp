/*
 * Finds this machine's IPv4 addresses. local_ipv4 takes the interface of the default route from
 * /proc/net/route, then that interface's first IPv4 address from getifaddrs. local_ipv4_networks
 * lists the networks of up, non-loopback interfaces, and on_local_network tests a dotted address
 * against that list.
 */
#include "platform/net_adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace hq::platform {
namespace {

// The interface of the first default route in the kernel's IPv4 routing
// table (destination 0.0.0.0 with mask 0.0.0.0, route up).
std::string default_route_interface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  // Also fails when the file cannot be opened, and the loop then finds nothing.
  std::getline(routes, line);  // the column names
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcount, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> name >> destination >> gateway >> flags >> refcount >> use >> metric >> mask)) continue;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    // The first matching row wins, even when several default routes exist with other metrics.
    if (destination == "00000000" && mask == "00000000" && (flag_bits & RTF_UP) != 0) return name;
  }
  return {};
}

}  // namespace

core::Result<std::string> local_ipv4() {
  const std::string interface = default_route_interface();
  if (interface.empty()) return core::Error("no network interface carries the default IPv4 route");

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Error("could not list the network interfaces");
  // Frees the list on every return below.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // An interface has one entry per address, so the first IPv4 entry in the list's order is
    // taken.
    if (interface != entry->ifa_name) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    return std::string(text);
  }
  return core::Error("the network interface " + interface + " has no IPv4 address");
}

std::vector<Ipv4Network> local_ipv4_networks() {
  std::vector<Ipv4Network> networks;
  ifaddrs* list = nullptr;
  // An empty list makes on_local_network false for every address.
  if (::getifaddrs(&list) != 0) return networks;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in address{};
    sockaddr_in mask{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
    networks.push_back(Ipv4Network{ntohl(address.sin_addr.s_addr), ntohl(mask.sin_addr.s_addr)});
  }
  return networks;
}

bool on_local_network(const std::string& address, const std::vector<Ipv4Network>& networks) {
  in_addr parsed{};
  // IPv6 or unparsable text is never local.
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::uint32_t host = ntohl(parsed.s_addr);
  for (const Ipv4Network& network : networks) {
    if (network.contains(host)) return true;
  }
  return false;
}

}  // namespace hq::platform
