#pragma once
// The installed-content listing: every content file of the server's content
// folders with the Modrinth project and version that own its exact bytes
// (found by SHA-1 in one batched look-up) and whether a newer version exists.
// Nothing is stored between listings; Modrinth failures leave entries less
// complete and never fail the listing.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/model/listings.hpp"
#include "server/model/server_instance.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

namespace hq::server {
class ServerManager;
}

namespace hq::server::mod_resolver {

using server::ContentEntry;

// Folder by folder in the loader's order, each in listing order.
core::Task<std::vector<ContentEntry>> scan_installed_content(ServerInstance server,
                                                             const modrinth::ModrinthClient& client);

// The listing of a registered server with the manager's Modrinth client;
// "no such server" otherwise. Its look-ups take places of the manager's
// share for content listings, within the shares' bounds, and end once
// `stop` is requested (the entries are then left unidentified).
core::Task<core::Result<std::vector<ContentEntry>>> list_content(ServerManager& manager, ServerId id,
                                                                 std::stop_token stop = {});

}  // namespace hq::server::mod_resolver
