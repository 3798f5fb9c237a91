#pragma once
// This machine's IPv4 address on its local network.

#include "core/result.hpp"

#include <string>

namespace hq::platform {

// The first IPv4 address of the network interface that carries the default
// IPv4 route, as dotted decimal text; fails when no interface carries one.
core::Result<std::string> local_ipv4();

}  // namespace hq::platform
