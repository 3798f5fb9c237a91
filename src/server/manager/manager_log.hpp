#pragma once
// The logger of the server manager's own sources.

#include "core/log.hpp"

namespace hq::server {

inline const log::Logger& manager_log() { return log::get(log::kServerManager); }

}  // namespace hq::server
