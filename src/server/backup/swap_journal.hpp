#pragma once
// Swapping folders and files of a server folder so that a kill half-way can be
// undone: the whole list of renames is written to a journal file in the
// server folder (atomically, flushed to disk) before the first rename, and the
// journal is removed after the last. A journal found later means the swap was
// cut off; `undo_cut_off_swap` then puts back every rename that was done, the
// last first. Paths in the journal are relative to the server folder.
//
// One swap of a folder runs at a time: the world import and the restore hold
// the server's guard, and the undo runs at start-up before anything else
// touches the folder.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kSwapJournalName = ".swap-journal";

struct SwapRename {
  std::filesystem::path from;  // relative to the server folder
  std::filesystem::path to;
};

struct SwapPlan {
  std::vector<SwapRename> renames;
  // Folders the swap made for itself that an undo removes when empty (the
  // pre-restore folder of a restore).
  std::vector<std::filesystem::path> own_folders;
};

// Writes the journal, does every rename in order without replacing anything,
// and removes the journal. A failing rename undoes the renames before it (the
// journal stays when that undo is incomplete, so the next start finishes it)
// and gives the error. A journal already there (a cut-off swap not yet
// undone) refuses the swap before anything moves.
core::Status run_swap(const std::filesystem::path& server_dir, const SwapPlan& plan);

// One step of an undo, for the log.
struct UndoStep {
  std::string what;  // "moved back", "removed", "could not move back", ...
  std::filesystem::path path;
  std::filesystem::path detail;  // where it went or came from; or the error
};

// Undoes the swap whose journal is in `server_dir`, if there is one; none when
// there is no journal. Every rename the journal lists whose target exists and
// whose source does not is renamed back, last first; the swap's own folders
// are removed when empty; then the journal goes (it stays when some rename
// could not be put back).
std::optional<std::vector<UndoStep>> undo_cut_off_swap(const std::filesystem::path& server_dir);

}  // namespace hq::server::backup
