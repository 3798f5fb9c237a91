#pragma once
// The last entry of every backup archive: the files the world held at the
// archive's point and the folders its scan could not read. A delta holds only
// what changed; its list tells a restore which of the files that older
// archives bring were gone by then, and the restore removes those from what
// it staged.
//
// The entry lies at the archive's top under one fixed name of the reserved
// form, which no world file can bear. A restore reads it from the archive of
// the chosen point and never extracts it; a world import passes it over.
// Archives written before it existed carry none and restore as they did.
//
// Its bytes: the line "Hollowquill file list 2", a line with the archive's
// own id (32 lower-case hex digits, random, made when it is written), a line
// with the archive it builds on (its file name, a space and its id, which is
// empty for an archive whose list carries none; an empty line for a base),
// and, each ended by a NUL, the files in ascending byte order, an empty name,
// the unreadable folders in ascending byte order and an empty name. Lists
// written before ids existed begin with "Hollowquill file list 1" and go
// straight on with the files; they read as lists without an id.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kFileListEntry = ".hollowquill~file-list~backup";

// True for the list's own entry: a file of that name at the archive's top
// (`parts` as extraction resolves them).
bool is_file_list_entry(const std::vector<std::string>& parts, bool folder);

// Who an archive is: its own id and the archive it builds on (none for a
// base).
struct ArchiveIdentity {
  std::string id;
  std::optional<ArchiveLink> builds_on;
};

// A new random id.
std::string new_archive_id();

// The bytes of a list of `files` and `unreadable` folders (relative paths
// such as "world/region/r.0.0.mca"), in any order, of an archive who is
// `identity`.
std::string file_list_bytes(std::vector<std::string> files, std::vector<std::string> unreadable,
                            const ArchiveIdentity& identity);
// The same in the form written before lists carried ids.
std::string file_list_bytes(std::vector<std::string> files, std::vector<std::string> unreadable);

// A list read back. It keeps the bytes it was read from, whatever their
// number, and looks names up in them.
class FileList {
 public:
  // None when `bytes` are not a list of this form.
  static std::optional<FileList> parse(std::string bytes);

  FileList(FileList&& other) noexcept;
  FileList& operator=(FileList&& other) noexcept;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Whether the list names `path`, byte for byte (zip_extract.hpp names
  // entries so too).
  bool names_file(std::string_view path) const;
  bool names_unreadable(std::string_view folder) const;

  // Its archive's id and link; none for a list written before lists had ids.
  const std::optional<ArchiveIdentity>& identity() const { return identity_; }

  // Every unreadable folder the list marks, as it holds it.
  std::vector<std::string> unreadable_folders() const;

  // Whether `test` holds for every file the list names, each as the list
  // holds it (byte for byte); it stops at the first for which it does not.
  template <class Test>
  bool every_file(Test test) const {
    for (std::size_t at = files_begin_; at < files_end_;) {
      const std::size_t end = bytes_.find('\0', at);
      if (!test(std::string_view(bytes_).substr(at, end - at))) return false;
      at = end + 1;
    }
    return true;
  }

 private:
  FileList() = default;
  std::optional<ArchiveIdentity> identity_;
  std::string bytes_;
  std::size_t files_begin_ = 0, files_end_ = 0;  // within bytes_, each name ended by a NUL
  std::size_t folders_begin_ = 0, folders_end_ = 0;
};

// Whether every file `list` names is among `held` (entries' paths), byte for
// byte.
bool holds_every_file(const FileList& list, std::vector<std::string> held);

// The refusal of a point (named as below) whose list is damaged.
std::string file_list_damaged_text(const std::string& point);

// The list of the archive open at `archive_fd`, a regular file; none when
// it has none. `point` names the archive in refusals ("the backup of
// 2024-01-01T00:00:00Z"): a list larger than the manifest's bound, one that
// is not the archive's last entry or comes twice, or one that does not name
// every file the archive itself holds.
core::Result<std::optional<FileList>> read_file_list(int archive_fd, const std::string& point);

// Removes from the staged world folder `folder_fd` (the folder of
// `key_prefix`, "world/" say) every file beneath it that `list` does not
// name, then every folder that this left empty, and gives whether it left
// `folder_fd` itself empty. Nothing beneath a folder the list marks as
// unreadable is removed, and no link is followed.
core::Result<bool> prune_to_file_list(int folder_fd, const std::string& key_prefix, const FileList& list);

}  // namespace hq::server::backup
