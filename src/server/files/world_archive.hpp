#pragma once
// A server's world as one ZIP archive: the export writes the backup sources
// (world folders and player lists) into a temporary file that is sent from
// disk; the import extracts an uploaded archive into a staging folder beside
// the world and swaps it in only once every entry was applied, so a failed
// import leaves the world as it was. An import carries only what an export
// writes: any other entry is refused before anything changes. A world may
// also come as its own folder zipped whole (under any name) or as that
// folder's contents (Bedrock's .mcworld); what the macOS Finder adds to an
// archive is passed over.

#include "core/disk_floor.hpp"
#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/time_stamps.hpp"
#include "server/backup/work_journal.hpp"
#include "server/backup/zip_extract.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace hq::server::files {

// The archive of an export, already unlinked: it lives as long as `fd`.
struct WorldExport {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// The refusals of an import that would cross a floor of the disk
// (core/disk_floor.hpp), or found it full, and the same for an export.
inline constexpr std::string_view kNotEnoughFreeSpace = "not enough free disk space to import this world";
inline constexpr std::string_view kTooFewFileEntries =
    "too few free file entries (inodes) left on the disk to import this world";
core::disk::FloorSentences import_floor_sentences();
core::disk::FloorSentences export_floor_sentences();

// Writes the export of `server_dir`; every entry carries `started`. The
// temporary archive keeps the disk's floors. With `cancelled`, it is asked
// after each file is read: true ends the export with
// backup::kArchiveCancelled and removes the archive.
core::Result<WorldExport> write_world_export(const std::filesystem::path& server_dir,
                                             backup::BackupEdition edition, backup::TimePoint started,
                                             const std::function<bool()>& cancelled = {});

// Checks that `archive` ends with a ZIP end record: "invalid Zip archive:
// Invalid zip header" when it is too short for one, "invalid Zip archive:
// Could not find central directory end" when there is none.
core::Status check_zip_end(const backup::ZipArchive& archive);

// The bounds of a world import. `expanded` comes from
// HOLLOWQUILL_WORLD_EXPANDED_LIMIT (bytes, default 16 GiB). An import, its
// uploaded archive included, keeps the disk's floors of bytes and entries on
// every file system it writes to (a linked world's target's too).
struct WorldImportLimits {
  std::uint64_t expanded = std::uint64_t{16} << 30;

  // The defaults with the variable applied when it holds a whole number.
  static WorldImportLimits from_environment();
};

// "not enough free disk space to import this world" when an upload of
// `upload_bytes` would cross the byte floor of the file system of
// `server_dir` (or of its nearest existing parent), and the sentence for
// entries when it has none to spare.
core::Status check_room_for_upload(const std::filesystem::path& server_dir, std::uint64_t upload_bytes);

// The folder of worlds/ a Bedrock server plays when its server.properties
// sets no level-name (or sets it empty).
inline constexpr std::string_view kDefaultBedrockLevel = "Bedrock level";

// A Bedrock server's level-name, or why its server.properties could not be
// read.
using BedrockLevel = core::Result<std::string>;

// The level-name the server.properties of the Bedrock server in `server_dir`
// sets (its last line that sets it, as the game reads the file), or
// kDefaultBedrockLevel; blocking, the caller holds the file's turn
// (properties::turn_of).
BedrockLevel read_bedrock_level(const std::filesystem::path& server_dir);

// Replaces the world folders of `server_dir` (for Java all of them, also
// those the archive lacks) and the player lists the archive holds with its
// contents. The layout of the whole archive is decided first: the entries of
// one folder that holds the world, or of an archive with the world at its
// top (a .mcworld), go into the world's folder: "world" for Java, where
// level.dat holds the world; worlds/<level> for Bedrock, where level.dat
// with db/ beside it does, and `level` must name one folder (or the import
// is refused, saying the level-name is not a folder name).
// An archive in none of these layouts, nor as Download World makes it (with
// world/level.dat or level.dat at its top for Java, a worlds/<name>/level.dat
// for Bedrock), is refused, an empty one too; so is, for Java, an archive
// whose every level.dat at its top or in a folder at its top has db/ beside
// it (a Bedrock world). A Bedrock server keeps a world per folder of
// worlds/: when it has worlds/ (or a link to a folder there), the import
// replaces only the folders of it that the archive fills (the level-name's,
// or each of Download World's), and refuses one of them that is a link;
// without worlds/ it is made whole. Names are read as the ZIP
// format says (backup::UnmarkedNames::code_page_437). A name the name rule
// refuses (platform/name_rule.hpp), an archive that expands past the limit,
// or a disk that would cross a floor, stops the import with nothing changed.
// The swap, and what the import makes beside a linked world's target, go
// into the server's `journal` first. Every staged file and folder is on disk
// before the swap, and the folders the swap changed are before the world it
// replaced goes.
core::Status import_world_archive(const std::filesystem::path& server_dir, backup::BackupEdition edition,
                                  const std::filesystem::path& archive, backup::WorkJournal& journal,
                                  const WorldImportLimits& limits = WorldImportLimits::from_environment(),
                                  const BedrockLevel& level = std::string(kDefaultBedrockLevel));

// Removes the world folders of `server_dir` that exist, in order; the first
// failure ends it and the folders removed before it stay removed.
core::Status delete_world_folders(const std::filesystem::path& server_dir, backup::BackupEdition edition);

// The download name of a server's export: spaces become "_", then
// "-world.zip".
std::string world_download_name(std::string_view server_name);

}  // namespace hq::server::files
