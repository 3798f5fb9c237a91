#pragma once
// The UPnP Internet Gateway Device operations the port mapping needs. Every
// call blocks its thread (run them on the blocking pool) and is bounded by
// the client's own time limits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server::upnp {

enum class Protocol { tcp, udp };

// "TCP" or "UDP", as the gateway's actions spell them.
std::string_view protocol_name(Protocol protocol) noexcept;

// The WAN connection service of a gateway that answered a search.
struct Gateway {
  std::string control_url;
  std::string service_type;
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // Searches the local network for a gateway; none when no usable one answered.
  virtual std::optional<Gateway> search() = 0;
  // AddPortMapping with external port = internal port; true on success.
  virtual bool add_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                                const std::string& internal_client, std::chrono::seconds lease,
                                const std::string& description) = 0;
  // GetExternalIPAddress: the address text, none on failure.
  virtual std::optional<std::string> external_address(const Gateway& gateway) = 0;
  // DeletePortMapping; the outcome is not reported.
  virtual void delete_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port) = 0;
};

}  // namespace hq::server::upnp
