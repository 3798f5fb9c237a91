#pragma once
// A Modrinth file downloaded into a content folder: streamed to a temporary
// file there as it arrives (never held whole in memory, at most the client's
// download cap) and checked against every digest its version lists. A file
// without a digest is refused before any request. The caller puts the file
// in place; unplaced, it goes with its owner.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/mod_resolver/content_folders.hpp"

namespace hq::server::mod_resolver {

core::Task<core::Result<PendingFile>> download_verified(const modrinth::ModrinthClient& client,
                                                        const ContentFolder& folder, modrinth::VersionFile file);

}  // namespace hq::server::mod_resolver
