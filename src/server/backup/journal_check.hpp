#pragma once
// The check a journal passes before the next start obeys it. Anything can
// write the file (a plugin runs as the same user), so every path it names must
// be one the server's own work uses:
//
// - inside the server folder: a world folder of its edition, a player file,
//   a pre-restore folder ("pre-restore-<stamp>", "-<n>" after it) or one of
//   its world folders inside it, or a name of the program's reserved form and
//   anything below it; for Bedrock also one folder in worlds/
//   ("worlds/<name>"), which an import replaces alone;
// - beside a linked world's target (the folder its links end in, as
//   `linked_place` follows them): the target's own name, a pre-restore
//   folder or the target's name inside one, or a reserved name and anything
//   below it; for Bedrock also one folder in the target;
// - in the target of a linked content folder (mods, plugins, ...): a
//   reserved name.
//
// Folders to remove when empty must be pre-restore folders or reserved names,
// temporaries to remove whole reserved names. An update's replacement names
// one of the server's content folders (or, absolute, the target of one that
// is a link) and two different bare names of content files in it (".jar" or
// ".zip", ".disabled" after it or not), with their SHA-1 digests. Each path comes back as a place: the folder the undo opens (following
// links up to it) and the components below it, which it walks without
// following any link.

#include "core/result.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/work_journal.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::backup {

struct JournalPlace {
  std::filesystem::path base;
  std::filesystem::path rest;  // one component at least; no "." or ".."
  // Beside the target of a link, on what may be a disk that is not mounted.
  bool beside_link = false;
};

// True for "pre-restore-" with a name stamp ("20260101-000000"), and "-<n>"
// after it.
bool is_pre_restore_name(std::string_view name) noexcept;

// A replacement that passed: the folder the start opens (a content folder of
// the server folder, its own name not followed, or a linked content folder's
// target, reached by following its links) and what it replaces there.
struct CheckedReplacement {
  std::filesystem::path folder;
  bool linked = false;
  ContentReplacement replacement;
};

class JournalBounds {
 public:
  // Follows each world link and content-folder link of `server_dir` once
  // (`linked_place`).
  JournalBounds(std::filesystem::path server_dir, BackupEdition edition);

  // Where `named` lies, or none when it is not one of the server's own names.
  std::optional<JournalPlace> place_of(const std::filesystem::path& named) const;
  // The replacement placed, or none when it is not one of the server's own.
  std::optional<CheckedReplacement> replacement_of(const ContentReplacement& replacement) const;

 private:
  std::optional<JournalPlace> inside(const std::filesystem::path& relative) const;
  std::optional<JournalPlace> beside_world(const std::filesystem::path& absolute) const;
  std::optional<JournalPlace> in_content(const std::filesystem::path& absolute) const;

  std::filesystem::path server_dir_;
  BackupEdition edition_;
  std::vector<LinkedPlace> worlds_;
  std::vector<std::filesystem::path> content_;  // the targets of linked content folders
};

struct CheckedRename {
  JournalPlace from;
  JournalPlace to;
  std::uint64_t inode = 0;
};

// An entry whose every path passed, with its places.
struct CheckedEntry {
  JournalEntry entry;  // as the file holds it
  std::vector<CheckedRename> renames;
  std::vector<JournalPlace> folders;
  std::vector<JournalPlace> temporaries;
  std::optional<CheckedReplacement> replace;
};

// Every path of every entry, placed; the first path that is not one of the
// server's own as the error.
core::Result<std::vector<CheckedEntry>> check_journal(const std::vector<JournalEntry>& entries,
                                                      const JournalBounds& bounds);

}  // namespace hq::server::backup
