#pragma once
// The chains of a server's archives: which archives a point is made of.
//
// An archive whose list of files carries an id (file_list.hpp) names the
// archive it builds on by file name and id, and a point of such an archive is
// exactly the archives its links lead through, back to a base that names
// none. An archive reached that way whose list carries no id (one written
// before lists had ids, or a bare mark of a crash) continues the chain by the
// rule those archives were made under: the newest base at or before it and
// every delta and emergency archive from that base up to it, leaving out
// every archive whose list carries an id (those are never part of such a
// chain).
//
// A `ChainReader` answers creation, restore and the retention cap from one
// listing, reading each archive's directory and list at most once.

#include "core/result.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_list.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kNoBaseBackup = "no base backup exists yet for this server";

// The refusal of a point whose base is gone: `point` is the time of the
// newest archive up to the time asked for (that time itself when there is
// none).
std::string base_gone_text(TimePoint point);

// The refusal of a point of which an archive it builds on is missing, was
// replaced, or a file of its list is held by none of its chain.
std::string chain_broken_text(TimePoint point);

// "the backup of {time}", as refusals name a point.
std::string point_text(const BackupEntry& point);

// The names of the entries that the archives of `chain` hold together, as
// their central directories store them, sorted and each once; an archive that
// cannot be read adds none, and its time is kept.
struct HeldNames {
  std::vector<std::string> names;
  std::vector<TimePoint> unreadable_taken_at;
};
HeldNames names_held_by(const std::vector<BackupEntry>& chain);

// The archives up to `up_to` by the rule of archives without ids, from a
// listing in ascending order, oldest first: the newest base at or before
// `up_to` and the delta and emergency archives after it. `kNoBaseBackup` when
// the listing holds no base archive, `base_gone_text` when it holds none at
// or before `up_to`.
core::Result<std::vector<BackupEntry>> restore_chain(const std::vector<BackupEntry>& listing,
                                                     std::optional<TimePoint> up_to);

class ChainReader {
 public:
  // `listing` as `list_backups` gives it.
  explicit ChainReader(std::vector<BackupEntry> listing);

  const std::vector<BackupEntry>& listing() const { return listing_; }

  // What one archive holds, read once.
  struct Archive {
    std::optional<std::string> open_error;  // why it could not be opened
    bool readable = false;                  // its directory could be read
    std::vector<std::string> names;         // its entries, as stored, sorted
    bool holds_no_entries = false;          // nothing, or its list of files alone
    std::optional<FileList> list;           // none: it carries none, or it is damaged
    std::optional<std::string> list_error;  // why its list cannot be read
  };
  const Archive& archive(std::size_t index);

  // The id its list carries; none for an archive without one.
  const ArchiveIdentity* identity(std::size_t index);

  // The listed archive `link` names: the one of its file name, which must
  // carry its id (or none, for a link to an archive without one); when no
  // archive bears that name, one that carries the id under another name.
  std::optional<std::size_t> find(const ArchiveLink& link);

  // The archives of the point `index`, oldest first, by its links; refused
  // with `chain_broken_text` when a link leads to no listed archive, to one
  // of another id, or round, and with `base_gone_text` when the rule of
  // archives without ids finds no base for the archive they end at.
  core::Result<std::vector<std::size_t>> chain_of(std::size_t index);

  // The rule of archives without ids over the whole listing: the chain a
  // manifest that names no archive builds on; none without a base.
  std::optional<std::vector<std::size_t>> chain_without_ids();

  // The list of files of the point `index`: none for an archive written
  // before archives carried one (an emergency archive of nothing but its end
  // record is such a point); a base or delta of no entries at all was never
  // written, and is refused as damaged.
  core::Result<const FileList*> list_of_point(std::size_t index);

  // What the archives at `indices` hold together.
  HeldNames held_by(const std::vector<std::size_t>& indices);
  std::vector<BackupEntry> entries(const std::vector<std::size_t>& indices) const;

 private:
  std::optional<std::vector<std::size_t>> chain_without_ids_to(std::size_t last);

  std::vector<BackupEntry> listing_;
  std::vector<std::optional<Archive>> archives_;
};

// What a new delta or emergency archive builds on, when the manifest's
// archive may be built on: the link its list carries. The archive the
// manifest names must be listed, readable and carry the manifest's id, its
// links must lead to a base, the chain must hold every file the manifest
// names, and no archive of that chain or listed after it and named no later
// than `now` may be unreadable (a manifest that names no archive builds on
// the chain of archives without ids). None: the next archive is a base.
std::optional<ArchiveLink> footing_for(ChainReader& reader, const Manifest& manifest, TimePoint now);

}  // namespace hq::server::backup
