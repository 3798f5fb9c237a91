#pragma once
// A Modrinth file downloaded into a content folder: streamed to a temporary
// file there as it arrives (never held whole in memory, at most the client's
// download cap) and checked against every digest its version lists. A file
// without a digest is refused before any request. The download keeps the
// disk's floors of bytes and entries (core/disk_floor.hpp) on the folder's
// file system. The caller puts the file in place; unplaced, it goes with its
// owner. In a content folder that is a link the temporary file is recorded
// in the server's journal while it exists (see PendingFile).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/mod_resolver/content_folders.hpp"

namespace hq::server::mod_resolver {

// "not enough free disk space to download <name> from Modrinth", and the same
// for entries.
core::disk::FloorSentences download_floor_sentences(std::string_view filename);

core::Task<core::Result<PendingFile>> download_verified(const modrinth::ModrinthClient& client,
                                                        const ContentFolder& folder, modrinth::VersionFile file,
                                                        backup::WorkJournal& journal);

}  // namespace hq::server::mod_resolver
