#pragma once
// The one form of every name Hollowquill gives its own working files and
// folders: temporary files of uploads, downloads and atomic writes, staging
// folders of imports, exports and restores, unfinished backup archives, the
// journals of world swaps and the folders of deleted servers.
//
//   .hollowquill~<kind>~<token><suffix>
//
// No game, plugin or player uses that marker, so a name of this form is
// provably the program's own: clean-up at start-up removes only such names,
// and every name that comes from outside (uploads, renames, archive entries,
// Modrinth file names) is refused when it has this form.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hq::core::reserved {

inline constexpr std::string_view kMarker = ".hollowquill~";

// The kinds of working names, and what each is for.
namespace kind {
inline constexpr std::string_view kUpload = "upload";                    // a file upload being written
inline constexpr std::string_view kWorldUpload = "world-upload";         // an uploaded world archive
inline constexpr std::string_view kWorldExport = "world-export";         // a world archive being exported
inline constexpr std::string_view kWorldImport = "world-import";         // a world import's staging folder
inline constexpr std::string_view kWorldPrevious = "world-previous";     // the world an import set aside
inline constexpr std::string_view kRestoreStaging = "restore-staging";   // a restore's staging folder
inline constexpr std::string_view kRestoreHolding = "restore-holding";   // what a linked world's restore holds
inline constexpr std::string_view kWrite = "write";                      // an atomic write's temporary file
inline constexpr std::string_view kBackupPart = "backup-part";           // an unfinished backup archive
inline constexpr std::string_view kDownload = "download";                // a download's part file
inline constexpr std::string_view kExport = "export";                    // a content export being built
inline constexpr std::string_view kJournal = "journal";                  // a server's swap journal
inline constexpr std::string_view kRejectedJournal = "rejected-journal"; // a journal that failed its check
inline constexpr std::string_view kDeleted = "deleted";                  // a deleted server's folder
inline constexpr std::string_view kCreating = "creating";                // marks a creation not yet saved
inline constexpr std::string_view kFileList = "file-list";               // a backup archive's list of the world's files
inline constexpr std::string_view kSettingsMark = "settings-mark";       // a settings change not yet in server.properties
inline constexpr std::string_view kLanMark = "lan-mark";                 // a LAN-mode change not yet in server.properties
}  // namespace kind

// Whether `name` (one path component) has the reserved form. This is the
// single test used both to sweep and to refuse.
bool is_reserved(std::string_view name) noexcept;

// The kind of a reserved name ("upload", "journal", ...); none for other names.
std::optional<std::string_view> kind_of(std::string_view name) noexcept;

// A new working name of `kind`: the marker, the kind, 16 random hex digits
// and `suffix` (".zip", ".part", ...). No two calls give the same name.
std::string make(std::string_view kind, std::string_view suffix = {});

// 16 random hex digits, as make() puts in a name; no two calls give the same.
std::string token();

// The working name of `kind` that belongs to `key` (a server id, say): the
// same name every time.
std::string fixed(std::string_view kind, std::string_view key, std::string_view suffix = {});

// Makes a new folder of `kind` in `dir`, readable only by this user (as
// mkdtemp does), and gives its path; the system's text on failure.
Result<std::filesystem::path> make_folder(const std::filesystem::path& dir, std::string_view kind);

}  // namespace hq::core::reserved
