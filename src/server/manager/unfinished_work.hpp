#pragma once
// What a kill can leave behind in the servers folder, and its clean-up at the
// next start: the folder of a creation that never reached registry.json
// (marked while the creation runs), the temporary files of registry saves
// that never got renamed into place, the journal of each server's unfinished
// work (a world swap cut off half-way, what work made outside the server
// folder), and in each server folder the temporary files and folders of
// uploads, imports, exports, restores, archives, downloads and atomic writes.
//
// The clean-up runs only under the lock of the servers folder, which the
// process holds for as long as its manager lives: a second running copy of
// the program never takes it, so it never removes the first one's live work.

#include "core/reserved_names.hpp"
#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/work_journal.hpp"
#include "server/manager/registry_file.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::registry {

// The file that marks a server folder whose creation has not been saved yet
// (creation_folder.hpp makes such folders).
inline const std::string kCreationMarker = core::reserved::fixed(core::reserved::kind::kCreating, "mark");

// Takes the mark away once the new server is in registry.json.
void mark_finished(const std::filesystem::path& folder);

// A settings or LAN-mode change that rewrites server.properties marks itself
// before registry.json is saved and takes its mark away once the file holds
// the record's keys and registry.json holds the record: a mark a kill left
// says the file may still hold the keys from before. Marks are empty files
// in the servers folder (where nothing from a server folder reaches), named
// by the server's id and a random token; only this folder's marks are read.
enum class MarkKind { settings, lan };

struct Mark {
  ServerId id;
  MarkKind kind = MarkKind::settings;
  std::filesystem::path path;
};

// Makes a new mark (O_EXCL) and syncs the servers folder; the system's text
// on failure.
core::Result<std::filesystem::path> make_mark(const std::filesystem::path& servers_dir, const ServerId& id,
                                              MarkKind kind);
// The mark a name stands for; none for any other name.
std::optional<Mark> mark_of(const std::filesystem::path& path);
// Every mark in the servers folder, or those of one server.
std::vector<Mark> marks_in(const std::filesystem::path& servers_dir);
std::vector<Mark> marks_of(const std::filesystem::path& servers_dir, const ServerId& id);
// Takes marks away (a mark already gone is no failure).
void remove_marks(const std::vector<std::filesystem::path>& marks);

// One thing the clean-up did (or left, and why).
struct Recovered {
  std::string what;
  std::filesystem::path path;
  std::string detail;
};

struct CleanedUp {
  std::vector<std::filesystem::path> folders;  // unfinished creations removed
  std::vector<Recovered> leftovers;            // names of the program's own form, removed or not
};

// Removes the marked folders of servers that `registered` does not hold (each
// renamed to a name of the creating kind first, so that a removal cut off is
// finished by the next start), the marks of those it holds, and every other
// name of the program's own form at the top of `servers_dir` (the folders of
// deleted servers and of creations not yet renamed to their id, the
// temporary files of saves, the change marks of servers not registered) but
// the journals, the change marks of registered servers, what any journal
// names (the work beside a linked world whose target lies there) and the
// folders in `spared`. Run once at start-up, before anything saves. Nothing
// on another mount is removed.
CleanedUp clean_unfinished(const std::filesystem::path& servers_dir, const Entries& registered,
                           const std::vector<std::filesystem::path>& spared = {});

// The name a deletion moves the folder of the server `id` to: the reserved
// name of its kind that carries the id, with "-2", "-3", ... after it from
// the second `attempt` on (while an earlier one is still there).
std::string deleted_folder_name(std::string_view id, int attempt = 1);

// The server whose deletion moved its folder to `name`; none for any other
// name (the folders of deletions by earlier versions carry no id).
std::optional<ServerId> deleted_server_of(std::string_view name);

struct FinishedDeletions {
  std::vector<Recovered> steps;
  // The moved folders of the deletions finished (or to be finished once
  // registry.json can be saved): the sweep leaves them to this.
  std::vector<std::filesystem::path> folders;
};

// A deletion cut off by a kill after its rename: the folder moved aside
// under a name that carries the id of a server `entries` still holds. Each
// is finished, in the deletion's own order: the record dropped from
// `entries`, the server's journal and those set aside for it removed, the
// registry saved with `save`; then, once it is saved, the folder removed
// (the server's change marks go with its journals)
// (nothing on another mount). When the save fails the folders are emptied
// (empty_deleted_folder) and stay for the next start, which finishes them
// again.
FinishedDeletions finish_deletions(const std::filesystem::path& servers_dir, Entries& entries,
                                   const std::function<core::Status(const Entries&)>& save);

// Empties the folder a deletion moved aside while registry.json still lists
// the server, so that its room comes back at once: everything in it goes but
// what lies on another mount, and the folder itself stays as the mark by
// which the next start finishes the deletion. A link moved aside in place of
// the server folder stays as it is, and nothing it leads to is touched. One
// step per entry that could not go (a mount inside among them).
std::vector<Recovered> empty_deleted_folder(const std::filesystem::path& moved);

struct FolderLock {
  platform::UniqueFd fd;      // holds the lock while open
  bool held_elsewhere = false;  // another running copy has it
  bool missing = false;         // there is no folder yet, so nothing to clean up
  std::string error;          // why the lock could not be tried, when it could not
  bool taken() const { return fd.valid(); }
};

// Takes the lock of `servers_dir` without waiting: flock on the folder itself
// (opened as a directory), released when `fd` closes.
FolderLock lock_servers_folder(const std::filesystem::path& servers_dir);

// The file a world swap of an earlier version kept in the server folder. It
// could be uploaded like any file, so one found there is never read or
// obeyed: it can only keep the folders that hold a world.
inline constexpr std::string_view kServerFolderJournal = ".swap-journal";

struct ServerRecovery {
  std::vector<Recovered> steps;
  // The entries of the server's journal that must stay for a later start
  // (an undo that could not finish, temporaries that could not be removed).
  std::vector<backup::JournalEntry> left_over;
};

// At start-up, for the registered server `id` with the folder `server_dir`:
// its journal in `servers_dir` is checked and, when it passes, obeyed (the
// swaps a kill cut off undone, what the work made outside the server folder
// removed); a journal that fails the check is set aside and never obeyed.
// Then the names of the program's own form in the server folder go, except
// those a journal of the server still names, and those the journal of any
// server names by its full path (beside a linked world whose target lies in
// this folder); nothing goes while an undo is incomplete. A folder of the
// program's form at the top that holds a world folder ("world" with its
// level.dat, "world_nether", "world_the_end"; for Bedrock "worlds" and each
// "worlds/<name>" in it), set aside or staged by an import or by a world
// swap of an earlier version, stays while the server folder lacks one of the
// world folders it holds, or while an entry named ".swap-journal" is in the
// server folder (looked at, never opened); each is logged with its path.
ServerRecovery recover_server_folder(const std::filesystem::path& servers_dir, std::string_view id,
                                     const std::filesystem::path& server_dir, backup::BackupEdition edition);

// The journal files set aside for the server `id`.
std::vector<std::filesystem::path> rejected_journals(const std::filesystem::path& servers_dir, std::string_view id);

}  // namespace hq::server::registry
