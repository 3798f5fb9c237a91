#pragma once
// Extraction of backup archives into a folder. Every name is checked before
// anything is written: a name that is absolute, carries a drive or device
// prefix, or climbs out of the folder stops the extraction, and no file is
// ever written through a link (links are neither followed nor made).
//
// "\" separates components only in archives made elsewhere than on a Unix
// host (the "version made by" of the central directory): in archives made on
// Unix, our own among them, it is an ordinary character of a file name.
//
// A name is its bytes: those of the UTF-8 name in the header's Info-ZIP
// Unicode Path field (0x7075) where that field carries the CRC-32 of the
// header's own name, else the header's name, never composed or decomposed. An
// extraction takes each entry's name from the entry's own header, the
// directory's readers below from its records, by that one rule. Only an
// extraction of an archive from elsewhere may read a name that is not
// marked as UTF-8 as the code page the ZIP format gives it
// (`UnmarkedNames`).

#include "core/disk_floor.hpp"
#include "core/result.hpp"
#include "server/backup/file_io.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kInvalidFilePath = "invalid Zip archive: Invalid file path";

// True when `name` may be extracted into a folder: no NUL, no "/" or "\" at
// its start, no drive ("C:") or device ("COM1:") prefix, and no ".." that
// climbs above the folder ("a/../b" is fine). A ":" anywhere else is an
// ordinary character ("data/minecraft:overworld.dat"). "/" separates, and so
// does "\" when `backslash_separates`.
bool is_safe_entry_name(std::string_view name, bool backslash_separates = true);

// A ZIP archive opened for reading: a regular file, opened without waiting
// (a FIFO or a device under an archive's name is refused at once, with
// "<name> is not a regular file, so it cannot be read as an archive"). Its
// directory, its entries' names and their contents are all read through
// this one descriptor.
class ZipArchive {
 public:
  // Whether the archive's own name is followed when it is a link: a backup's
  // archive may be one; the program's own working file (an upload it
  // received) never is, and is refused when it is.
  enum class Name { may_be_link, never_a_link };
  static core::Result<ZipArchive> open(const std::filesystem::path& path, Name name = Name::may_be_link);
  // An archive its caller opened (and found to be a regular file).
  static core::Result<ZipArchive> adopt(FileDescriptor fd);

  int fd() const noexcept { return fd_.get(); }
  std::uint64_t size() const noexcept { return size_; }

 private:
  ZipArchive(FileDescriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

// True when every entry of the archive's central directory was made on a
// Unix host; an archive that cannot be read gives false.
bool made_on_unix(const std::filesystem::path& archive);
bool made_on_unix(const ZipArchive& archive);

// The names of the archive's entries as its central directory's records
// name them, in its order: no name is checked, converted or composed. None
// when the directory cannot be read.
std::optional<std::vector<std::string>> directory_names(const ZipArchive& archive);

// One record of an archive's central directory as it stores it, its sizes
// and its entry's header offset taken from its ZIP64 field where they do
// not fit in 32 bits.
struct ZipDirectoryRecord {
  std::string_view name;  // the record's name, unconverted
  std::uint16_t flags = 0;  // its general purpose bit flags
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t header_offset = 0;  // where the entry's own header begins
};

// Hands the records of the archive's central directory to `visit` in its
// order: as many as its end record (or ZIP64 end record) counts, all within
// the directory's size at the offset that record gives, a directory of
// more than 1 GiB refused. A directory that cannot be read so, or a record
// whose ZIP64 field is too short for the values it must hold, stops the
// reading with "invalid Zip archive: Invalid central directory" when it is
// reached; the first failure of `visit` stops it with that failure.
core::Status visit_directory_records(const ZipArchive& archive,
                                    const std::function<core::Status(const ZipDirectoryRecord&)>& visit);

// Where the stored bytes of the entry whose own header begins at
// `header_offset` begin, past that header's name and extra fields; none
// when no such header can be read there.
std::optional<std::uint64_t> entry_data_offset(const ZipArchive& archive, std::uint64_t header_offset);

// The names of the entries by their own headers, in the order the archive
// reader meets the entries (that of the headers in the file): the names an
// extraction writes under, also where the reader would give none (a name
// marked UTF-8 whose bytes are not, as earlier versions marked every name
// beyond ASCII) or another (it composes decomposed names). None when the
// directory cannot be read.
std::optional<std::vector<std::string>> header_names(int archive_fd);

// One entry as an extraction meets it: its name's components (after "." and
// "a/.." are resolved), whether it is a folder, and whether its directory
// record says it was made on Unix (or OS X).
struct ZipEntryName {
  std::vector<std::string> parts;
  bool folder = false;
  bool unix_host = false;
};

// How the names of entries that their archive does not mark as UTF-8 are
// read.
enum class UnmarkedNames {
  // As their bytes, whatever the host: the program's own archives (backups,
  // restores, consolidation) keep every name a world held.
  as_bytes,
  // As the ZIP format says (APPNOTE, appendix D): an entry whose directory
  // record names a host other than Unix and OS X, with bit 11 set in neither
  // of its headers and no Unicode Path field whose CRC-32 matches, has a
  // name in IBM code page 437; when its bytes are not valid UTF-8 they are
  // read so (ICU's converter) and the name is its UTF-8 form. A name of valid
  // UTF-8 keeps its bytes on any host. Archives from outside (a world
  // import) are read so.
  code_page_437,
};

// The entries of the archive in the order an extraction meets them, leaving
// out those that name the folder itself ("." or "a/.."). An archive where any
// name holds a NUL, or is refused by `is_safe_entry_name`, gives "invalid Zip
// archive: Invalid file path": the names are read with their lengths from the
// central directory and from each entry's own header, before anything else.
core::Result<std::vector<ZipEntryName>> entry_names(const ZipArchive& archive,
                                                    UnmarkedNames unmarked = UnmarkedNames::as_bytes);

// Asked about each entry before it is written: its name's components (after
// "." and "a/.." are resolved) and whether it is a folder; a failure stops
// the extraction with that error.
using EntryFilter = std::function<core::Status(const std::vector<std::string>& parts, bool folder)>;

// Asked first about each entry: the components it is written under, none
// (or no components) to pass it over, or the error that stops the
// extraction.
using EntryPlacement = std::function<core::Result<std::optional<std::vector<std::string>>>(
    const std::vector<std::string>& parts, bool folder)>;

// How an extraction is bounded and where its entries go.
struct ExtractOptions {
  // How names the archive does not mark as UTF-8 are read (as
  // `entry_names` reads them with the same value).
  UnmarkedNames unmarked_names = UnmarkedNames::as_bytes;
  // Unset: every entry goes under its own name. The filter and the
  // redirects see the components it gives.
  EntryPlacement place;
  EntryFilter filter;
  // Entries for which this gives true (asked as `filter` is) are passed over:
  // neither filtered nor written.
  std::function<bool(const std::vector<std::string>& parts, bool folder)> skip;
  // Entries under one of these top-level names go into the given folder
  // instead ("world/region/r.mca" into `redirects["world"]` / "region/r.mca").
  std::map<std::string, std::filesystem::path> redirects;
  // What earlier extractions into the same folders left in the way of an
  // entry (a file where the entry needs a folder, at its path or at one of
  // its parent folders, or a folder where it needs a file) is removed first,
  // a folder with all beneath it and within its mount: a later archive of a
  // chain wins over an earlier one. What this extraction itself wrote is
  // never removed, so a path that is both a file and a folder within one
  // archive still stops it.
  bool replace_earlier = false;
  // When not 0: the decompressed bytes of all entries together may not pass
  // this, or the extraction stops with "the world archive expands to more
  // than N bytes".
  std::uint64_t expanded_limit = 0;
  // When given, every folder, file and byte written keeps the disk's floors
  // of bytes and entries (core/disk_floor.hpp) on the file system it goes to
  // (a redirected folder's own), and a floor the extraction would cross, or a
  // full disk, stops it with these sentences.
  std::optional<core::disk::FloorSentences> floors;
};

// Extracts every entry of `archive` into `dir`, in the archive's order;
// existing files are overwritten. Every name is checked (as `entry_names`
// does) before anything is written. An entry whose content does not match
// its checksum fails the extraction.
core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const EntryFilter& filter = {});
core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const ExtractOptions& options);
core::Status extract_zip(const ZipArchive& archive, const std::filesystem::path& dir, const ExtractOptions& options);

// The refusal of an extraction past its expanded limit.
std::string expanded_limit_text(std::uint64_t limit);

}  // namespace hq::server::backup
