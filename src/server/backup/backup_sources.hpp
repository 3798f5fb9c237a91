#pragma once
// Which entries of a server folder are backed up, and the walk and scan of
// them.
//
// The walk follows a source that is itself a link wherever it leads (a world
// kept on another disk); beneath the sources it follows a link only when its
// target lies inside the server folder. It never enters a folder that is
// already on the way down (a link cycle), and keeps only regular files: FIFOs,
// sockets, devices and dangling links are left out. A source that exists but
// cannot be read fails the walk; an unreadable entry beneath one is left out.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

// The world folders of an edition: "world", "world_nether", "world_the_end"
// for Java, "worlds" for Bedrock. A restore moves these aside.
const std::vector<std::string>& world_folder_names(BackupEdition edition);

// The player-list files of an edition that backups and world exports carry
// beside the world folders.
const std::vector<std::string>& player_file_names(BackupEdition edition);

// True for an archive entry (its name's components, and whether it is a
// folder) inside a world folder of the edition, or a player-list file at the
// top: what world exports and backups carry, and all that imports and
// restores put in place.
bool is_world_entry(const std::vector<std::string>& parts, bool folder, BackupEdition edition);

// The backup sources, as full paths: the first world folder always, then each
// other world folder and player-list file that exists.
std::vector<std::filesystem::path> backup_sources(const std::filesystem::path& server_dir, BackupEdition edition);

// True when at least one of the sources exists.
bool any_source_exists(const std::vector<std::filesystem::path>& sources);

// One file found by the walk: its relative path and its stamp.
struct WalkedFile {
  std::string relative;
  FileStamp stamp;
};

// The regular files beneath the sources, in walk order (sources in order,
// folders depth first, entries of a folder sorted by name). With
// `unreadable`, the relative paths of the folders beneath the sources whose
// entries could not all be read go there.
core::Result<std::vector<WalkedFile>> walk_files(const std::vector<std::filesystem::path>& sources,
                                                 const std::filesystem::path& server_dir,
                                                 std::vector<std::string>* unreadable = nullptr);

// Where an entry of the server folder that is a link finally leads: the
// folder that holds the entry its links end at, and that entry's own name in
// it. Each link's text is read in turn, a relative one counted from the
// folder that holds that link (made canonical), through at most 40 links,
// up to the first entry that is no link. Work beside a linked folder's
// target, and the check of the journal that records it, both take the place
// from here.
struct LinkedPlace {
  std::filesystem::path folder;  // absolute, lexically normal
  std::string name;              // one component, not "." or ".."
  int links = 1;                 // followed to get here
  std::filesystem::path target() const { return folder / name; }
};
// None when `name` in `server_dir` is no link, or its own text ends in no
// name of its own ("/", ".", ".."); a separator at a text's end does not
// count. A text that names nothing ends the links there: that place is the
// answer (a disk that is not mounted, a swap cut off half-way). Refused with
// a sentence: links that go round in a loop or pass 40, and a link further
// on whose text ends in no name of its own.
core::Result<std::optional<LinkedPlace>> linked_place(const std::filesystem::path& server_dir,
                                                      const std::string& name);

// A world folder of `server_dir` that is a link to a folder, through any
// number of links (`linked_place`): its place; none when it is no link or
// leads to no folder (it is then moved like any entry), an error when its
// links are refused or a link on the way leads to nothing. Restores and
// imports write a linked world folder's files into its final folder and
// leave every link in place.
core::Result<std::optional<LinkedPlace>> linked_world(const std::filesystem::path& server_dir, const std::string& name);

// The scan: every walked file's stamp by relative path (and, with
// `unreadable`, the folders the walk could not read). A file whose
// modification second is not earlier than the second the scan began (by the
// coarse clock the file system stamps with) is marked fresh.
core::Result<FileMap> scan_files(const std::vector<std::filesystem::path>& sources,
                                 const std::filesystem::path& server_dir,
                                 std::vector<std::string>* unreadable = nullptr);

// Where scans read the second they begin in (whole seconds since the epoch)
// from: the coarse clock, or, for a test that stamps a file with a scan's
// very second, the one given here (none puts the clock back).
using ScanSecond = std::function<std::int64_t()>;
void set_scan_second(ScanSecond second);

}  // namespace hq::server::backup
