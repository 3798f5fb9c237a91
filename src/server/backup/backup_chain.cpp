/*
 * Works out which archives of a backups listing make up a restore point and what a new archive may
 * build on. restore_chain applies the rule of archives without ids directly to BackupEntry values,
 * while ChainReader works by index into one listing and caches, per archive, what its directory
 * and list of files hold. Its identity, find, chain_of and held_by all draw on that cache;
 * chain_of follows links through find back to a base, falling back to chain_without_ids_to at an
 * archive without an id. footing_for combines these to decide whether the next archive may build
 * on the manifest's chain or must be a base.
 */
#include "server/backup/backup_chain.hpp"

#include "platform/name_rule.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace hq::server::backup {

namespace {

bool is_base(const BackupEntry& entry) { return entry.kind == BackupKind::base; }

// An archive of the backups folder, opened for reading without waiting on a
// FIFO; anything but a regular file cannot be read as one.
core::Result<ZipArchive> open_archive(const BackupEntry& archive) {
  // O_NONBLOCK keeps open from waiting for a writer when the name is a FIFO, and fstat on the same
  // descriptor checks the very file that will be read.
  FileDescriptor fd(::open(archive.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return core::Error{os_error_text(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::Error{os_error_text(errno)};
  if (!S_ISREG(info.st_mode)) {
    return core::Error{"the backup " + platform::shown_name(archive.filename) +
                       " is not a regular file, so it cannot be restored"};
  }
  return ZipArchive::adopt(std::move(fd));
}

}  // namespace

std::string base_gone_text(TimePoint point) {
  return "the backup of " + format_rfc3339(point) + " can no longer be restored: the base archive it builds on is gone";
}

std::string chain_broken_text(TimePoint point) {
  return "the backup of " + format_rfc3339(point) +
         " can no longer be restored: an archive it builds on is missing or damaged";
}

std::string point_text(const BackupEntry& point) { return "the backup of " + format_rfc3339(point.taken_at); }

// The chain becomes the reader's whole listing, so indices 0 to size-1 cover every archive of it.
HeldNames names_held_by(const std::vector<BackupEntry>& chain) {
  ChainReader reader(chain);
  std::vector<std::size_t> all(chain.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return reader.held_by(all);
}

core::Result<std::vector<BackupEntry>> restore_chain(const std::vector<BackupEntry>& listing,
                                                     std::optional<TimePoint> up_to) {
  // Checked over the whole listing first, so a listing with no base at all gets kNoBaseBackup
  // rather than base_gone_text.
  if (std::none_of(listing.begin(), listing.end(), is_base)) return core::Error{std::string(kNoBaseBackup)};
  // The listing is in ascending order: the archives up to `up_to` come first.
  const auto end = std::find_if(listing.begin(), listing.end(),
                                [&](const BackupEntry& e) { return up_to && e.taken_at > *up_to; });
  // `end` is the first archive later than up_to, or the listing's end without up_to; the base is
  // searched backwards from there.
  const auto newest_base = std::find_if(std::make_reverse_iterator(end), listing.rend(), is_base);
  // Example: with [delta 10:00, base 11:00] and up_to 10:30, end is the base, nothing before it is
  // a base, and the refusal names 10:00. Without up_to a base is always found, so *up_to is read
  // only when it is set.
  if (newest_base == listing.rend()) {
    // The point asked for was built on a base that a cap has since removed.
    return core::Error{base_gone_text(end != listing.begin() ? std::prev(end)->taken_at : *up_to)};
  }
  // prev of base() turns the reverse iterator back into a forward one at the same element.
  const auto base = std::prev(newest_base.base());
  std::vector<BackupEntry> chain{*base};
  std::copy_if(std::next(base), end, std::back_inserter(chain), [&](const BackupEntry& e) { return !is_base(e); });
  return chain;
}

// One empty cache slot per listed archive; the vector is never resized, so pointers into filled
// slots stay valid for the reader's life.
ChainReader::ChainReader(std::vector<BackupEntry> listing)
    : listing_(std::move(listing)), archives_(listing_.size()) {}

const ChainReader::Archive& ChainReader::archive(std::size_t index) {
  // at() throws for an index past the listing. A filled slot is returned as is, failures included,
  // so a broken archive is never read twice.
  auto& slot = archives_.at(index);
  if (slot) return *slot;
  Archive facts;
  const BackupEntry& entry = listing_[index];
  auto opened = open_archive(entry);
  // Only an opening failure keeps a reason; a directory that cannot be read leaves `readable`
  // false with no text.
  if (!opened) facts.open_error = opened.error().message;
  if (opened) {
    if (auto names = directory_names(*opened)) {
      facts.readable = true;
      facts.holds_no_entries = names->empty() || (names->size() == 1 && names->front() == kFileListEntry);
      if (!names->empty()) {
        // The list is read only from an archive that has entries, so an empty one keeps neither a
        // list nor a list error.
        auto list = read_file_list(opened->fd(), point_text(entry));
        if (list) {
          facts.list = std::move(*list);
        } else {
          facts.list_error = list.error().message;
        }
      }
      // Sorted and deduplicated so held_by can merge names; duplicate entry names collapse to one.
      std::sort(names->begin(), names->end());
      names->erase(std::unique(names->begin(), names->end()), names->end());
      facts.names = std::move(*names);
    }
  }
  slot = std::move(facts);
  return *slot;
}

const ArchiveIdentity* ChainReader::identity(std::size_t index) {
  const auto& facts = archive(index);
  if (!facts.list || !facts.list->identity()) return nullptr;
  return &*facts.list->identity();
}

std::optional<std::size_t> ChainReader::find(const ArchiveLink& link) {
  const auto carries_it = [&](std::size_t index) {
    const ArchiveIdentity* identity = this->identity(index);
    // A link with an empty id matches only a readable archive whose list has no id; an unreadable
    // archive never matches it.
    if (link.id.empty()) return identity == nullptr && archive(index).readable;
    return identity != nullptr && identity->id == link.id;
  };
  for (std::size_t i = 0; i < listing_.size(); ++i) {
    // The first archive of the link's file name decides: carrying the wrong id breaks the link,
    // with no search under other names.
    if (listing_[i].filename == link.name) {
      if (carries_it(i)) return i;
      return std::nullopt;  // replaced by another archive under its name
    }
  }
  // Renamed: an id is found again wherever it went; an archive without one
  // only by its name.
  if (link.id.empty()) return std::nullopt;
  // The first listed archive carrying the id wins.
  for (std::size_t i = 0; i < listing_.size(); ++i) {
    if (carries_it(i)) return i;
  }
  return std::nullopt;
}

std::optional<std::vector<std::size_t>> ChainReader::chain_without_ids_to(std::size_t last) {
  std::optional<std::size_t> base;
  // Counts from last down to 0 without unsigned wrap-around; archives with an id are skipped,
  // except `last` itself, so the first base met is the newest that the rule admits.
  for (std::size_t i = last + 1; i-- > 0;) {
    if (i != last && identity(i) != nullptr) continue;
    if (is_base(listing_[i])) {
      base = i;
      break;
    }
  }
  if (!base) return std::nullopt;
  // Example: [base 0, delta 1 with an id, emergency 2, delta 3] with last 3 gives {0, 2, 3}; a
  // base at `last` gives just {last}.
  std::vector<std::size_t> chain{*base};
  for (std::size_t i = *base + 1; i <= last; ++i) {
    if (!is_base(listing_[i]) && (i == last || identity(i) == nullptr)) chain.push_back(i);
  }
  return chain;
}

std::optional<std::vector<std::size_t>> ChainReader::chain_without_ids() {
  for (std::size_t i = listing_.size(); i-- > 0;) {
    // The newest archive without an id ends the chain; identity() reads archives from the newest
    // back until it meets one.
    if (identity(i) == nullptr) return chain_without_ids_to(i);
  }
  return std::nullopt;
}

core::Result<std::vector<std::size_t>> ChainReader::chain_of(std::size_t index) {
  const TimePoint point = listing_[index].taken_at;
  std::vector<std::size_t> linked;  // newest first
  // Example: 5 links to 3, 3 to base 1, which has no link: linked is [5, 3, 1] and the result [1,
  // 3, 5]. If 3 had no id, its rule might give [0, 2, 3], then 5 follows.
  for (std::size_t at = index;;) {
    const ArchiveIdentity* identity = this->identity(at);
    if (identity == nullptr) {
      // An archive without an id: the rule its archives were made under.
      auto rest = chain_without_ids_to(at);
      if (!rest) return core::Error{base_gone_text(point)};
      rest->insert(rest->end(), linked.rbegin(), linked.rend());
      return *rest;
    }
    linked.push_back(at);
    if (!identity->builds_on) {
      // An archive with no link must be a base; a delta or emergency archive ending the links
      // breaks the chain.
      if (!is_base(listing_[at])) return core::Error{chain_broken_text(point)};
      return std::vector<std::size_t>(linked.rbegin(), linked.rend());
    }
    const auto next = find(*identity->builds_on);
    // An index already in `linked` means the links go round, which would otherwise loop forever.
    if (!next || std::find(linked.begin(), linked.end(), *next) != linked.end()) {
      return core::Error{chain_broken_text(point)};
    }
    at = *next;
  }
}

core::Result<const FileList*> ChainReader::list_of_point(std::size_t index) {
  const BackupEntry& point = listing_[index];
  // Opened afresh, not from the cache, so an archive that cannot be opened returns the error of
  // this attempt.
  auto opened = open_archive(point);
  if (!opened) return opened.error();
  const auto& facts = archive(index);
  if (!facts.readable) {
    // The reader says what is wrong with it.
    auto list = read_file_list(opened->fd(), point_text(point));
    if (!list) return list.error();
    // Reached only when the reader accepts a list whose directory could not be read; a fixed text
    // is returned then.
    return core::Error{"invalid Zip archive: Invalid central directory"};
  }
  if (facts.names.empty()) {
    // No entries at all: an emergency archive yields null, as no list exists; any other kind is
    // refused as damaged.
    if (point.kind == BackupKind::emergency) return static_cast<const FileList*>(nullptr);
    return core::Error{file_list_damaged_text(point_text(point))};
  }
  if (facts.list_error) return core::Error{*facts.list_error};
  // Null when no list was kept and no list error was recorded.
  return facts.list ? &*facts.list : nullptr;
}

HeldNames ChainReader::held_by(const std::vector<std::size_t>& indices) {
  HeldNames held;
  for (const std::size_t index : indices) {
    const auto& facts = archive(index);
    if (!facts.readable) {
      // An unreadable archive adds its time instead of names, so callers can judge it by when it
      // was taken.
      held.unreadable_taken_at.push_back(listing_[index].taken_at);
      continue;
    }
    held.names.insert(held.names.end(), facts.names.begin(), facts.names.end());
  }
  // A name held by several archives appears once, and the order lets callers use binary_search.
  std::sort(held.names.begin(), held.names.end());
  held.names.erase(std::unique(held.names.begin(), held.names.end()), held.names.end());
  return held;
}

std::vector<BackupEntry> ChainReader::entries(const std::vector<std::size_t>& indices) const {
  std::vector<BackupEntry> chosen;
  chosen.reserve(indices.size());
  for (const std::size_t index : indices) chosen.push_back(listing_[index]);
  return chosen;
}

std::optional<ArchiveLink> footing_for(ChainReader& reader, const Manifest& manifest, TimePoint now) {
  // No files to carry, or no archives at all: the next archive is a base.
  if (manifest.files.empty() || reader.listing().empty()) return std::nullopt;
  std::vector<std::size_t> chain;
  std::optional<ArchiveLink> link;
  if (manifest.archive) {
    const auto named = reader.find(*manifest.archive);
    // The named archive, found by its id even under a new name, must be readable; the link uses
    // its current file name with the manifest's id.
    if (!named || !reader.archive(*named).readable) return std::nullopt;
    auto linked = reader.chain_of(*named);
    if (!linked) return std::nullopt;
    chain = std::move(*linked);
    link = ArchiveLink{reader.listing()[*named].filename, manifest.archive->id};
  } else {
    auto found = reader.chain_without_ids();
    if (!found) return std::nullopt;
    chain = std::move(*found);
    // It builds on the newest of them that can be read and is no later than now.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const BackupEntry& entry = reader.listing()[*it];
      if (entry.taken_at <= now && reader.archive(*it).readable) {
        link = ArchiveLink{entry.filename, ""};
        break;
      }
    }
    if (!link) return std::nullopt;
  }
  // A restore of the next point reads every archive of its chain; and an
  // archive listed after it that cannot be read is no footing either (one
  // named in a later second than now is no part of that point).
  std::vector<std::size_t> read = chain;
  // A chain always holds at least its base, so max_element has an element; every archive listed
  // after the chain's newest member is read as well.
  for (std::size_t i = *std::max_element(chain.begin(), chain.end()) + 1; i < reader.listing().size(); ++i) {
    read.push_back(i);
  }
  const auto held = reader.held_by(read);
  // Unreadable archives named later than now are ignored, as they belong to no point up to now.
  if (std::any_of(held.unreadable_taken_at.begin(), held.unreadable_taken_at.end(),
                  [&](TimePoint taken) { return taken <= now; })) {
    return std::nullopt;
  }
  const auto in_chain = reader.held_by(chain).names;
  // Each file's name, its first member, must be an entry somewhere in the chain, looked up in the
  // sorted names.
  const bool holds_every_file = std::all_of(manifest.files.begin(), manifest.files.end(), [&](const auto& file) {
    return std::binary_search(in_chain.begin(), in_chain.end(), file.first);
  });
  if (!holds_every_file) return std::nullopt;
  return link;
}

}  // namespace hq::server::backup
