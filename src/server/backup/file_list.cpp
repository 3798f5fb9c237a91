/*
 * Builds, parses and queries the list of files an archive carries. The list has a header line; the
 * second form adds an id line and a link line naming the archive it builds on. Two runs of
 * NUL-ended names follow, files then unreadable folders, each sorted, unique and closed by an
 * empty name. `FileList` keeps the raw bytes and the offsets of both runs, and answers membership
 * by binary search inside the bytes. `read_file_list` takes the list out of a Zip archive and
 * checks it names each file the archive holds. `prune_to_file_list` removes from a folder what the
 * list neither names nor marks unreadable.
 */
#include "server/backup/file_list.hpp"

#include "platform/tree_removal.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/manifest_store.hpp"
#include "server/backup/zip_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>

namespace hq::server::backup {

namespace {

constexpr std::string_view kHeader = "Hollowquill file list 1\n";
constexpr std::string_view kHeaderWithIds = "Hollowquill file list 2\n";
constexpr std::size_t kIdDigits = 32;

// Only exactly 32 lowercase hex digits pass, the form `new_archive_id` makes; uppercase digits are
// refused.
bool is_id(std::string_view text) {
  return text.size() == kIdDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The line that begins at `at` (without its line break), and where the next
// one begins; none without a line break, or with a NUL in it.
std::optional<std::pair<std::string_view, std::size_t>> line_at(std::string_view bytes, std::size_t at) {
  const std::size_t end = bytes.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(at, end - at);
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return std::pair{line, end + 1};
}

// The id and link lines of a list of the second form, from `at`; none when
// they are not of their form.
std::optional<std::pair<ArchiveIdentity, std::size_t>> identity_at(std::string_view bytes, std::size_t at) {
  // The link line is either empty (builds on nothing) or "name id", split at the last space so the
  // name may itself hold spaces. For "base-{stamp}.zip " with nothing after the space, the id is
  // empty, as for a list that carries none. A line starting with its only space would give an
  // empty name, so it is refused.
  const auto id = line_at(bytes, at);
  if (!id || !is_id(id->first)) return std::nullopt;
  const auto link = line_at(bytes, id->second);
  if (!link) return std::nullopt;
  ArchiveIdentity identity{std::string(id->first), std::nullopt};
  if (!link->first.empty()) {
    const std::size_t space = link->first.rfind(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const std::string_view name = link->first.substr(0, space);
    const std::string_view link_id = link->first.substr(space + 1);
    if (!link_id.empty() && !is_id(link_id)) return std::nullopt;
    identity.builds_on = ArchiveLink{std::string(name), std::string(link_id)};
  }
  return std::pair{std::move(identity), link->second};
}

// Appends the names, sorted and each once, each ended by a NUL, and an empty
// name after them.
void append_names(std::string& bytes, std::vector<std::string>& names) {
  // Sorting and removing duplicates gives the strictly ascending order that `end_of_names` demands
  // and `holds` searches by. Names must be non-empty and free of NUL for the bytes to parse back.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    bytes += name;
    bytes += '\0';
  }
  bytes += '\0';
}

// The end of the names that begin at `at` (the position of the empty name
// that ends them), or npos when they are not non-empty names in strictly
// ascending order ended by an empty one.
std::size_t end_of_names(std::string_view bytes, std::size_t at) {
  // `previous` starts empty, so the first name always passes. After that each name must sort
  // strictly after the last, which refuses duplicates and any disorder.
  std::string_view previous;
  for (;;) {
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) return std::string_view::npos;
    const std::string_view name = bytes.substr(at, end - at);
    if (name.empty()) return end;
    if (!previous.empty() && !(previous < name)) return std::string_view::npos;
    previous = name;
    at = end + 1;
  }
}

// Whether the names in [begin, end) of `bytes` (ascending, each ended by a
// NUL) hold `key`: a binary search that finds each probe's name by going back
// to the NUL before it.
bool holds(std::string_view bytes, std::size_t begin, std::size_t end, std::string_view key) {
  // `end` is the offset of the closing empty name. With "a\0bb\0c\0" (end 7) and key "c", the
  // probe at 3 backs up to offset 2 and reads "bb", which is smaller, so `begin` becomes 5. The
  // probe at 6 backs up to 5 and reads "c", a match. Each step drops the probed name, so the loop
  // ends.
  while (begin < end) {
    std::size_t start = begin + (end - begin) / 2;
    while (start > begin && bytes[start - 1] != '\0') --start;
    const std::size_t stop = bytes.find('\0', start);
    const std::string_view name = bytes.substr(start, stop - start);
    if (name == key) return true;
    if (name < key) {
      begin = stop + 1;
    } else {
      end = start;
    }
  }
  return false;
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The bytes of the current entry, or none past `limit`.
core::Result<std::optional<std::string>> entry_bytes(struct archive* reader, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0) {
      const char* text = archive_error_string(reader);
      return core::Error{std::string("invalid Zip archive: ") + (text != nullptr ? text : "unknown error")};
    }
    if (got == 0) return std::optional<std::string>(std::move(bytes));
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::optional<std::string>();
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool is_file_list_entry(const std::vector<std::string>& parts, bool folder) {
  return !folder && parts.size() == 1 && parts.front() == kFileListEntry;
}

// Each 32-bit draw gives up to eight hex digits, lowest nibble first, until 32 digits are made.
std::string new_archive_id() {
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  while (id.size() < kIdDigits) {
    const unsigned bits = source();
    for (int shift = 0; shift < 32 && id.size() < kIdDigits; shift += 4) id += kDigits[(bits >> shift) & 0xF];
  }
  return id;
}

// The vectors are taken by value because `append_names` sorts and dedups them in place. An empty
// id still writes "name " with a trailing space.
std::string file_list_bytes(std::vector<std::string> files, std::vector<std::string> unreadable,
                            const ArchiveIdentity& identity) {
  std::string bytes(kHeaderWithIds);
  bytes += identity.id;
  bytes += '\n';
  if (identity.builds_on) bytes += identity.builds_on->name + " " + identity.builds_on->id;
  bytes += '\n';
  append_names(bytes, files);
  append_names(bytes, unreadable);
  return bytes;
}

std::string file_list_bytes(std::vector<std::string> files, std::vector<std::string> unreadable) {
  std::string bytes(kHeader);
  append_names(bytes, files);
  append_names(bytes, unreadable);
  return bytes;
}

// The header picks the form; a first-form list has no identity. Both runs must parse, and the
// folders' closing NUL must be the last byte, so trailing bytes refuse the list. Offsets are
// indices into the string, so they stay right once it is moved into `bytes_`.
std::optional<FileList> FileList::parse(std::string bytes) {
  FileList list;
  if (std::string_view(bytes).starts_with(kHeader)) {
    list.files_begin_ = kHeader.size();
  } else if (std::string_view(bytes).starts_with(kHeaderWithIds)) {
    auto identity = identity_at(bytes, kHeaderWithIds.size());
    if (!identity) return std::nullopt;
    list.identity_ = std::move(identity->first);
    list.files_begin_ = identity->second;
  } else {
    return std::nullopt;
  }
  list.files_end_ = end_of_names(bytes, list.files_begin_);
  if (list.files_end_ == std::string_view::npos) return std::nullopt;
  list.folders_begin_ = list.files_end_ + 1;
  list.folders_end_ = end_of_names(bytes, list.folders_begin_);
  if (list.folders_end_ == std::string_view::npos || list.folders_end_ + 1 != bytes.size()) return std::nullopt;
  list.bytes_ = std::move(bytes);
  return list;
}

FileList::FileList(FileList&& other) noexcept = default;
FileList& FileList::operator=(FileList&& other) noexcept = default;

bool FileList::names_file(std::string_view path) const { return holds(bytes_, files_begin_, files_end_, path); }

bool FileList::names_unreadable(std::string_view folder) const {
  return holds(bytes_, folders_begin_, folders_end_, folder);
}

// `held` is sorted here so each name the list offers can be checked by binary search.
bool holds_every_file(const FileList& list, std::vector<std::string> held) {
  std::sort(held.begin(), held.end());
  return list.every_file([&](std::string_view name) { return std::binary_search(held.begin(), held.end(), name); });
}

// Splits the folders run at its NULs; `parse` has already checked the run is well formed.
std::vector<std::string> FileList::unreadable_folders() const {
  std::vector<std::string> folders;
  for (std::size_t at = folders_begin_; at < folders_end_;) {
    const std::size_t end = bytes_.find('\0', at);
    folders.emplace_back(bytes_, at, end - at);
    at = end + 1;
  }
  return folders;
}

std::string file_list_damaged_text(const std::string& point) {
  return point + " cannot be restored: its list of files is damaged";
}

// Entries are matched to `header_names` by position, so a reader giving more entries than headers
// is refused. An archive without a list gives none, not an error.
core::Result<std::optional<FileList>> read_file_list(int archive_fd, const std::string& point) {
  const std::string damaged = file_list_damaged_text(point);
  // Each entry named by its own header, as an extraction names it.
  const auto names = header_names(archive_fd);
  if (!names) return core::Error{"invalid Zip archive: Invalid central directory"};
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
    const char* text = archive_error_string(reader.get());
    return core::Error{std::string("invalid Zip archive: ") + (text != nullptr ? text : "unknown error")};
  }
  std::optional<FileList> list;
  std::vector<std::string> own_files;
  std::size_t read = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      const char* text = archive_error_string(reader.get());
      return core::Error{std::string("invalid Zip archive: ") + (text != nullptr ? text : "unknown error")};
    }
    const std::size_t index = read++;
    if (index >= names->size()) return core::Error{"invalid Zip archive: Invalid central directory"};
    const std::string& name = (*names)[index];
    // Anything after the list, or a second one, is no archive of ours.
    if (list) return core::Error{damaged};
    if (name == kFileListEntry) {
      // A declared size over the limit is refused before any byte is read. `entry_bytes` checks
      // again for a size that was undeclared or wrong.
      if (archive_entry_size_is_set(entry) != 0 &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) > kLargestManifest) {
        return core::Error{point + " cannot be restored: its list of files is larger than 64 MiB"};
      }
      auto bytes = entry_bytes(reader.get(), kLargestManifest);
      if (!bytes) return bytes.error();
      if (!*bytes) return core::Error{point + " cannot be restored: its list of files is larger than 64 MiB"};
      list = FileList::parse(std::move(**bytes));
      if (!list) return core::Error{damaged};
      continue;
    }
    // Folder entries, by type or by a trailing '/', are not files, so they are not checked against
    // the list.
    if (archive_entry_filetype(entry) != AE_IFDIR && !name.ends_with('/')) own_files.push_back(name);
  }
  // What the point's own archive holds is part of its world.
  if (list) {
    // Every file the archive itself holds must be named by its list, or the list is counted as
    // damaged.
    const bool names_its_own = std::all_of(own_files.begin(), own_files.end(),
                                           [&](const std::string& file) { return list->names_file(file); });
    if (!names_its_own) return core::Error{damaged};
  }
  return list;
}

// Gives true only when it removed something and kept nothing. An already empty folder therefore
// gives false and its parent keeps it. Keys join the prefix and the name, for example "world/" +
// "region". A folder marked unreadable is kept whole without looking inside. A folder whose prune
// removed everything in it is itself removed.
core::Result<bool> prune_to_file_list(int folder_fd, const std::string& key_prefix, const FileList& list) {
  auto names = platform::folder_names(folder_fd);
  if (!names) return names.error();
  bool removed = false;
  bool kept = false;
  for (const auto& name : *names) {
    const std::string key = key_prefix + name;
    struct stat info {};
    // Links are examined, not followed, so a link to a folder is judged as a file name. A failed
    // stat stops the prune, even after earlier removals.
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return core::Error{os_error_text(errno)};
    if (S_ISDIR(info.st_mode)) {
      if (list.names_unreadable(key)) {
        kept = true;
        continue;
      }
      // O_NOFOLLOW keeps a link swapped in after the stat from being entered.
      FileDescriptor inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) return core::Error{os_error_text(errno)};
      auto emptied = prune_to_file_list(inner.get(), key + "/", list);
      if (!emptied) return emptied;
      if (!*emptied) {
        kept = true;
        continue;
      }
    } else if (list.names_file(key)) {
      kept = true;
      continue;
    }
    if (auto gone = remove_tree_at(folder_fd, name); !gone) return gone.error();
    removed = true;
  }
  return removed && !kept;
}

}  // namespace hq::server::backup
