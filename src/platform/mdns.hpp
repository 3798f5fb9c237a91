#pragma once
// Advertising one service on the local network by multicast DNS, through the
// system's responder (avahi-daemon, reached over the D-Bus system bus).
//
// The service is published on a host name of the program's own, which the
// responder answers with the given IPv4 address. When another machine on the
// network already uses that name or the service's instance name, the
// responder's rule picks the next free one ("hollowquill-2.local"), and
// host_name() says which name is in use from then on.

#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace hq::platform {

struct MdnsService {
  std::string instance_name;  // "Hollowquill"
  std::string type;           // "_hollowquill._tcp"
  std::string host_name;      // fully qualified, without the final dot: "hollowquill.local"
  std::string address;        // dotted IPv4 text
  std::uint16_t port = 0;
};

// A live registration: the service stays advertised until it is destroyed.
class MdnsAdvertisement {
 public:
  virtual ~MdnsAdvertisement() = default;
  // The host name in use, without the final dot (after a rename, the new one).
  virtual std::string host_name() const = 0;
};

// Registers the service and waits (a few seconds at most) until the
// responder has published it. Fails with a sentence when no responder runs,
// the address is not IPv4 text or the registration is refused.
core::Result<std::unique_ptr<MdnsAdvertisement>> advertise_mdns(const MdnsService& service);

}  // namespace hq::platform
