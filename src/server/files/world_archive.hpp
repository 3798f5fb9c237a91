#pragma once
// A server's world as one ZIP archive: the export writes the backup sources
// (world folders and player lists) into a temporary file that is sent from
// disk; the import extracts an uploaded archive into a staging folder beside
// the world and swaps it in only once every entry was applied, so a failed
// import leaves the world as it was. An import carries only what an export
// writes: any other entry is refused before anything changes.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/time_stamps.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hq::server::files {

// The archive of an export, already unlinked: it lives as long as `fd`.
struct WorldExport {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// Writes the export of `server_dir`; every entry carries `started`.
core::Result<WorldExport> write_world_export(const std::filesystem::path& server_dir,
                                             backup::BackupEdition edition, backup::TimePoint started);

// Checks that `archive` ends with a ZIP end record: "invalid Zip archive:
// Invalid zip header" when it is too short for one, "invalid Zip archive:
// Could not find central directory end" when there is none.
core::Status check_zip_end(const std::filesystem::path& archive);

// Replaces the world folders of `server_dir` (all of them, also those the
// archive lacks) and the player lists the archive holds with its contents.
core::Status import_world_archive(const std::filesystem::path& server_dir, backup::BackupEdition edition,
                                  const std::filesystem::path& archive);

// Removes the world folders of `server_dir` that exist, in order; the first
// failure ends it and the folders removed before it stay removed.
core::Status delete_world_folders(const std::filesystem::path& server_dir, backup::BackupEdition edition);

// The download name of a server's export: spaces become "_", then
// "-world.zip".
std::string world_download_name(std::string_view server_name);

}  // namespace hq::server::files
