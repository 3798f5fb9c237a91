#pragma once
// The gateway client: the SSDP search and every HTTP exchange with the
// gateway (its description, its SOAP actions) are this program's own and
// keep to each call's limit, closing their connections when it is reached;
// miniupnpc reads the description and the SOAP answers.
//
// Only gateways on one of this machine's own IPv4 networks are used, and only
// when their control address is on the same host as the description that
// answered the search, so no mapping request is ever sent beyond the local
// network.

#include "server/network/igd_client.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::server::upnp {

// The largest description and SOAP answer read from a gateway.
inline constexpr std::size_t kMaxDescriptionBytes = 256 * 1024;
inline constexpr std::size_t kMaxSoapAnswerBytes = 64 * 1024;

struct MiniupnpSettings {
  // How long a device may wait before it answers a search (its MX); the
  // search gathers answers a second longer before it reads the descriptions.
  std::chrono::milliseconds search_wait{std::chrono::milliseconds(2000)};
  // The interface (name or address) the search goes out on; empty: the default.
  std::string multicast_interface;
};

std::unique_ptr<IgdClient> make_miniupnp_client(MiniupnpSettings settings = {});

// The host part of an http URL ("http://10.0.0.1:5000/x" gives "10.0.0.1"); empty when there is none.
std::string url_host(std::string_view url);

// The SOAP envelope of one action of `service_type`, its arguments in order
// (names and values are escaped for XML).
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments);

}  // namespace hq::server::upnp
