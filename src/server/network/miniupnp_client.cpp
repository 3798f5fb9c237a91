#include "server/network/miniupnp_client.hpp"

#include "platform/net_adapters.hpp"
#include "server/network/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <array>
#include <memory>
#include <utility>

namespace hq::server::upnp {
namespace {

struct DevlistFree {
  void operator()(UPNPDev* list) const noexcept { freeUPNPDevlist(list); }
};
using Devlist = std::unique_ptr<UPNPDev, DevlistFree>;

// The gateway of one device that answered the search, when its description
// names a usable WAN connection service on the device's own host.
std::optional<Gateway> gateway_of(UPNPDev& device, bool& connected) {
  UPNPDev* const next = device.pNext;
  device.pNext = nullptr;  // judge this device alone
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan_address{};
  const int found = UPNP_GetValidIGD(&device, &urls, &data, lan_address.data(), static_cast<int>(lan_address.size()));
  device.pNext = next;
  std::optional<Gateway> gateway;
  // 1: a connected gateway, 2: a gateway that reports itself not connected.
  if ((found == 1 || found == 2) && urls.controlURL != nullptr &&
      url_host(urls.controlURL) == url_host(device.descURL)) {
    gateway = Gateway{urls.controlURL, data.first.servicetype};
    connected = found == 1;
  }
  if (found != 0) FreeUPNPUrls(&urls);
  return gateway;
}

class MiniupnpClient final : public IgdClient {
 public:
  explicit MiniupnpClient(MiniupnpSettings settings) : settings_(std::move(settings)) {}

  std::optional<Gateway> search() override {
    // miniupnpc reports a search without a route on standard error; there
    // is nothing to find then.
    if (settings_.multicast_interface.empty() && !has_ipv4_route()) return std::nullopt;
    int error = 0;
    const char* interface = settings_.multicast_interface.empty() ? nullptr : settings_.multicast_interface.c_str();
    const Devlist devices(upnpDiscover(static_cast<int>(settings_.search_wait.count()), interface, nullptr,
                                       UPNP_LOCAL_PORT_ANY, 0, 2, &error));
    if (!devices) return std::nullopt;
    // Answers from beyond this machine's own networks are not followed.
    const auto networks = platform::local_ipv4_networks();
    std::optional<Gateway> unconnected;
    for (UPNPDev* device = devices.get(); device != nullptr; device = device->pNext) {
      if (device->descURL == nullptr || !platform::on_local_network(url_host(device->descURL), networks)) continue;
      bool connected = false;
      auto gateway = gateway_of(*device, connected);
      if (!gateway) continue;
      if (connected) return gateway;
      if (!unconnected) unconnected = std::move(gateway);
    }
    return unconnected;
  }

  bool add_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                        const std::string& internal_client, std::chrono::seconds lease,
                        const std::string& description) override {
    const std::string port_text = std::to_string(port);
    const std::string lease_text = std::to_string(lease.count());
    const std::string proto(protocol_name(protocol));
    return UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), port_text.c_str(),
                               port_text.c_str(), internal_client.c_str(), description.c_str(), proto.c_str(),
                               nullptr, lease_text.c_str()) == UPNPCOMMAND_SUCCESS;
  }

  std::optional<std::string> external_address(const Gateway& gateway) override {
    std::array<char, 64> address{};
    if (UPNP_GetExternalIPAddress(gateway.control_url.c_str(), gateway.service_type.c_str(), address.data()) !=
            UPNPCOMMAND_SUCCESS ||
        address[0] == '\0') {
      return std::nullopt;
    }
    return std::string(address.data());
  }

  void delete_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port) override {
    const std::string port_text = std::to_string(port);
    const std::string proto(protocol_name(protocol));
    (void)UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), port_text.c_str(),
                                 proto.c_str(), nullptr);
  }

 private:
  MiniupnpSettings settings_;
};

}  // namespace

std::string_view protocol_name(Protocol protocol) noexcept { return protocol == Protocol::udp ? "UDP" : "TCP"; }

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::unique_ptr<IgdClient> make_miniupnp_client(MiniupnpSettings settings) {
  return std::make_unique<MiniupnpClient>(std::move(settings));
}

}  // namespace hq::server::upnp
