#pragma once
// The process's limit of open files.

#include <cstdint>
#include <optional>

namespace hq::platform {

// Raises the soft limit of open files to the hard limit; gives the soft limit
// in force afterwards, or none when it could not be read.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace hq::platform
