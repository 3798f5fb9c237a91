#pragma once
// manifest.json in a server's backups folder.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"

#include <cstddef>
#include <filesystem>

namespace hq::server::backup {

std::filesystem::path manifest_path(const std::filesystem::path& server_dir);

// Above any manifest the program writes: a larger manifest.json is not read,
// and a backup archive's list of files is refused past it.
inline constexpr std::size_t kLargestManifest = std::size_t{64} << 20;

// The manifest, or an empty one when the file is missing or cannot be read as
// a manifest.
Manifest load_manifest(const std::filesystem::path& server_dir);

// Creates the backups folder when missing and replaces manifest.json whole: the
// new text goes to a temporary file that is renamed over the old one, so a
// crash mid-write leaves the previous manifest in place.
core::Status save_manifest(const std::filesystem::path& server_dir, const Manifest& manifest);

}  // namespace hq::server::backup
