#pragma once
// The UPnP Internet Gateway Device operations the port mapping needs. Every
// call blocks its thread (run them on the blocking pool) and is bounded by
// the CallLimit it is given: it returns by the limit's deadline, or soon
// after its stop is requested, whatever the gateway does, with every
// connection it opened closed by then.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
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

// When one gateway call must be over: at `deadline`, or once `stop` is requested.
struct CallLimit {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;

  // The time left before the deadline (zero once it has passed).
  std::chrono::milliseconds remaining() const noexcept;
  bool over() const noexcept { return stop.stop_requested() || remaining().count() == 0; }
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // Searches the local network for a gateway, the descriptions of the
  // devices that answered included; none when no usable one answered in time.
  virtual std::optional<Gateway> search(const CallLimit& limit) = 0;
  // AddPortMapping with external port = internal port; true on success.
  virtual bool add_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                                const std::string& internal_client, std::chrono::seconds lease,
                                const std::string& description, const CallLimit& limit) = 0;
  // GetExternalIPAddress: the address text, none on failure.
  virtual std::optional<std::string> external_address(const Gateway& gateway, const CallLimit& limit) = 0;
  // DeletePortMapping: whether the gateway gave any answer (a refusal, such
  // as a SOAP fault for a mapping it does not hold, counts as one); false
  // when it could not be reached or the limit ended the call.
  virtual bool delete_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                                   const CallLimit& limit) = 0;
};

}  // namespace hq::server::upnp
