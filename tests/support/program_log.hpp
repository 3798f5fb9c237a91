#pragma once
// What tests read from the log of a running program.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hq::test {

// The dashboard's port, once `log` holds the line saying it listens.
std::optional<std::uint16_t> listening_port(std::string_view log);

}  // namespace hq::test
