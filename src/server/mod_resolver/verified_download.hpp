#pragma once
// A Modrinth file's bytes, downloaded and checked against every digest its
// version lists. A file without a digest is refused before any request.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"

#include <string>

namespace hq::server::mod_resolver {

core::Task<core::Result<std::string>> download_verified(const modrinth::ModrinthClient& client,
                                                        modrinth::VersionFile file);

}  // namespace hq::server::mod_resolver
