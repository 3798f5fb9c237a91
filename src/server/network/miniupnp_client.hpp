#pragma once
// The gateway client on miniupnpc. Only gateways on one of this machine's own
// IPv4 networks are used, and only when their control address is on the same
// host as the description that answered the search, so no mapping request is
// ever sent beyond the local network.

#include "server/network/igd_client.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace hq::server::upnp {

struct MiniupnpSettings {
  // How long one search attempt waits for answers; miniupnpc tries a few
  // device types in turn, so a search without a gateway takes a few times this.
  std::chrono::milliseconds search_wait{std::chrono::milliseconds(2000)};
  // The interface (name or address) the search goes out on; empty: the default.
  std::string multicast_interface;
};

std::unique_ptr<IgdClient> make_miniupnp_client(MiniupnpSettings settings = {});

// The host part of an http URL ("http://10.0.0.1:5000/x" gives "10.0.0.1"); empty when there is none.
std::string url_host(std::string_view url);

}  // namespace hq::server::upnp
