#pragma once
// The journal of a server's unfinished work: one file per server in the
// servers folder, beside registry.json, which no route reaches. It records,
// before any of it happens, what a world swap renames and the folders it
// makes, and what work makes outside the server folder (staging beside a
// linked world's target, downloads in a linked content folder). A kill leaves
// the journal behind; the next start checks every path in it against the
// server's own names (journal_check.hpp) and only then undoes the renames and
// removes what it records (swap_journal.hpp), never anything by a pattern.
//
// Several pieces of work of one server may run at once (an import and a
// Modrinth download): each is one entry of the file, which is rewritten whole
// (written beside it, flushed, renamed over it) under the journal's mutex at
// every change, and removed when the last entry ends. The file is written
// only by the process that holds the servers folder's lock.
//
// Paths in an entry are relative to the server folder, or absolute for what
// lies outside it. An absolute path is taken from the place where
// `linked_place` (backup_sources.hpp) finds the links end, as the check does:
// beside a linked world's target, `place.folder / <reserved name>`; in a
// content folder that is a link (mods, plugins, resourcepacks, shaderpacks,
// datapacks), `place.target() / <reserved name>`, the file then made only
// when that path leads to the folder it is made in.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

// One rename of a swap and the inode of what it moves: an undo moves back
// only that very file or folder.
struct SwapRename {
  std::filesystem::path from;
  std::filesystem::path to;
  std::uint64_t inode = 0;
};

// A file of a content folder that an update replaces with a new version
// under another name: recorded, with the digests of both, before the new
// file takes its name, so that a start finishes what a kill cut off (the old
// file goes once the new one is whole in place; the new one stays out
// otherwise). `folder` is a content folder's name in the server folder, or
// the absolute path of a linked content folder's target.
struct ContentReplacement {
  std::filesystem::path folder;
  std::string old_name;
  std::string new_name;
  std::string old_sha1;  // 40 lower-case hexadecimal digits
  std::string new_sha1;

  friend bool operator==(const ContentReplacement&, const ContentReplacement&) = default;
};

// One piece of work.
struct JournalEntry {
  std::vector<SwapRename> renames;                  // in the order they are made
  std::vector<std::filesystem::path> folders;       // made for the swap; an undo removes them when empty
  std::vector<std::filesystem::path> temporaries;   // made by the work; the next start removes them whole
  std::optional<ContentReplacement> replace;        // an update's replacement of a content file

  bool empty() const noexcept { return renames.empty() && folders.empty() && temporaries.empty() && !replace; }
};

// The journal file of the server `id` in `servers_dir`.
std::filesystem::path journal_path(const std::filesystem::path& servers_dir, std::string_view id);

// The file's text, and back; none when the text is not a journal of this form.
std::string journal_text(const std::vector<JournalEntry>& entries);
std::optional<std::vector<JournalEntry>> parse_journal(std::string_view text);

// Every text that a JSON file holds, at any depth; nothing when it is not
// JSON. The names a journal that is not obeyed mentions, which the clean-up
// leaves alone.
std::vector<std::string> texts_in_journal(std::string_view text);

class WorkJournal {
 public:
  class Work;

  // The journal kept in `file` for the server folder `server_dir`.
  WorkJournal(std::filesystem::path file, std::filesystem::path server_dir);
  WorkJournal(const WorkJournal&) = delete;
  WorkJournal& operator=(const WorkJournal&) = delete;

  const std::filesystem::path& file() const noexcept { return file_; }
  const std::filesystem::path& server_dir() const noexcept { return server_dir_; }

  // A new piece of work; nothing is written until it records something. The
  // journal must outlive the work (the manager's callers hold its shared
  // handle while the work runs).
  Work begin();

  // Entries an earlier run left that could not be undone: they stay in the
  // file for the next start.
  void keep_left_over(std::vector<JournalEntry> entries);
  // True while an entry with renames stays for the next start (left over, or
  // kept by a swap whose undo failed): no new swap may begin until then.
  bool has_unfinished_swap();

  // The server is deleted: the file goes and nothing is written any more.
  void remove();

 private:
  using Key = std::uint64_t;
  // Applies `change` to the entry and writes the file; a failed write puts
  // the entry back as it was.
  template <class Change>
  core::Status update(Key key, Change change);
  void end(Key key, bool keep);
  core::Status write_locked();

  std::filesystem::path file_;
  std::filesystem::path server_dir_;
  std::mutex mutex_;
  std::map<Key, JournalEntry> entries_;
  std::set<Key> kept_;
  Key next_key_ = 0;
  bool removed_ = false;
};

// One entry of a journal, ended (taken out of the file) when the handle goes.
// Each record is on disk when its call returns; a failure leaves the entry as
// it was, and the work must then not make what it wanted to record.
class WorkJournal::Work {
 public:
  Work(Work&& other) noexcept;
  Work& operator=(Work&&) = delete;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work();

  WorkJournal& journal() const noexcept { return *journal_; }

  // A file or folder the work is about to make; removed whole at the next
  // start when the work is cut off. Forgotten once it is gone or has taken
  // its place.
  core::Status record_temporary(std::filesystem::path path);
  core::Status forget_temporary(const std::filesystem::path& path);
  // A folder the swap is about to make and keeps when it succeeds (the
  // pre-restore folder); an undo removes it when empty.
  core::Status record_folder(std::filesystem::path path);
  // The swap's renames, before the first one is made.
  core::Status record_renames(std::vector<SwapRename> renames);
  // The swap is done, or undone at once: its renames and folders leave the
  // entry.
  core::Status forget_swap();
  // The replacement an update is about to make, and its end (the old file
  // is gone, or nothing was replaced).
  core::Status record_replacement(ContentReplacement replacement);
  core::Status forget_replacement();
  // The swap could not be undone (or the old file of a replacement could not
  // be removed): the entry stays as it is for the next start.
  void keep() noexcept { kept_ = true; }

 private:
  friend class WorkJournal;
  Work(WorkJournal& journal, Key key) : journal_(&journal), key_(key) {}

  WorkJournal* journal_;
  Key key_;
  bool kept_ = false;
};

// A new folder of `kind` (a reserved name) in `dir`, outside the server
// folder (beside a linked world's target), recorded in `work` before it is
// made: a kill leaves it for the next start to remove.
core::Result<std::filesystem::path> make_recorded_folder(WorkJournal::Work& work, const std::filesystem::path& dir,
                                                         std::string_view kind);
// Removes a recorded temporary (links inside are removed, never followed)
// and, once it is gone, takes it out of the journal.
void remove_recorded(WorkJournal::Work& work, const std::filesystem::path& path);

}  // namespace hq::server::backup
