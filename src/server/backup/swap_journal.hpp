#pragma once
// Swapping folders and files of a server so that a kill half-way can be
// undone: the whole list of renames goes into the server's journal (flushed
// to disk, see work_journal.hpp) before the first rename, and leaves it after
// the last. A journal entry found at the next start means the swap was cut
// off; once the journal passed its check (journal_check.hpp),
// `undo_journal_entry` puts back every rename that was made, the last first.
//
// One swap of a server runs at a time: the world import and the restore hold
// the server's guard, and the undo runs at start-up before anything else
// touches the folder.

#include "core/result.hpp"
#include "server/backup/journal_check.hpp"
#include "server/backup/work_journal.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

// What a swap renames: paths relative to the server folder, or absolute
// beside a linked world's target.
struct SwapPlan {
  struct Step {
    std::filesystem::path from;
    std::filesystem::path to;
  };
  std::vector<Step> renames;
};

struct SwapOutcome {
  core::Status status = core::success();
  // A failing rename's undo did not finish: the entry stays in the journal
  // and the next start puts back the rest; what the swap moved must stay
  // where it is until then.
  bool left_for_next_start = false;
};

// Refuses while an earlier swap of the server waits for the next start to be
// undone.
core::Status swap_may_begin(WorkJournal& journal);

// Puts what a swap is about to move into place on disk: each of the
// `staged` folders whole (every file, then every folder, deepest first), then
// the folder each was made in. Called before the swap, so that nothing is
// replaced by what a power cut could still take away.
core::Status sync_staged(const std::vector<std::filesystem::path>& staged);

// Records the renames in `work`'s entry with the inode of what each moves,
// makes them in order without replacing anything, puts every folder whose
// entries they changed on disk, and forgets them. A failing rename (or a
// folder that cannot be flushed) undoes the renames before it and gives the
// error. While an earlier swap of the server waits for the next start, no
// swap begins.
SwapOutcome run_swap(WorkJournal::Work& work, const std::filesystem::path& server_dir, const SwapPlan& plan);

// One step of an undo, for the log.
struct UndoStep {
  std::string what;  // "moved back", "removed", "could not move back", ...
  std::filesystem::path path;
  std::string detail;  // where it went or came from; or the error
};

struct UndoOutcome {
  std::vector<UndoStep> steps;
  // What stays in the journal: the whole entry when a rename could not be put
  // back (then nothing else was done), the temporaries that could not be
  // removed otherwise; none when nothing stays.
  std::optional<JournalEntry> left;
};

// Undoes one checked entry: every rename whose target holds the inode it
// moved while its source is free is renamed back, last first; then, when all
// went back, the entry's folders are removed when empty and its temporaries
// whole. No link below a place's base is followed. A rename beside a link's
// target whose source and target are both missing keeps the whole entry for
// the next start: the disk that holds them is not mounted.
UndoOutcome undo_journal_entry(const CheckedEntry& entry);

}  // namespace hq::server::backup
