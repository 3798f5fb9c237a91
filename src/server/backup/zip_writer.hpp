#pragma once
// A streaming ZIP writer for backup archives. Each file is cut into chunks
// that are deflated in parallel on the blocking pool (each chunk primed with
// the 32 KiB before it, so the result is one ordinary Deflate stream per
// entry) and written in the order given. Memory stays bounded by the chunks in
// flight whatever the file sizes; entries and archives that outgrow the
// classic 32-bit fields get ZIP64 records.

#include "core/disk_floor.hpp"
#include "core/result.hpp"
#include "server/backup/time_stamps.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

struct ZipWriteOptions {
  int level = 6;                          // zlib level, 1 to 9
  std::size_t chunk_size = 1u << 20;      // bytes of input per deflate job
  unsigned threads = 0;                   // deflate helpers; 0 = one per CPU
  TimePoint modified = Clock::now();      // the time every entry carries
  // Entries whose file is at least this large get ZIP64 fields from the start
  // (the compressed size can exceed the input a little).
  std::uint64_t zip64_entry_threshold = 0xF000'0000u;
  bool force_zip64 = false;               // ZIP64 records for every entry and the end
  // When given, the archive keeps the disk's floors of bytes and entries
  // (core/disk_floor.hpp) on its file system, and a floor it would cross, or
  // a full disk, stops it with these sentences.
  std::optional<core::disk::FloorSentences> floors;
  // When given, asked after each file has been read (the last one included)
  // and, by write_archive, before the archive is published: true ends the
  // archive with kArchiveCancelled, and its partial file goes.
  std::function<bool()> cancelled;
};

inline constexpr std::string_view kArchiveCancelled = "the archive was cancelled";

struct ZipWriteReport {
  std::vector<std::string> written;  // entry names, in archive order
  std::vector<std::string> skipped;  // files that could not be opened as regular files
  std::uint64_t archive_bytes = 0;
};

// Creates `archive` (which must not exist) and writes one entry per relative
// path, read from `root` joined with it. A file that cannot be opened, or is
// not a regular file, is skipped and reported; a read failure in the middle of
// a file fails the whole archive. The file is flushed to disk before return.
// On failure the partial file is removed.
core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::filesystem::path& root,
                                       const std::vector<std::string>& names, const ZipWriteOptions& options);

// One entry of an archive whose names differ from its files' paths.
struct ZipSource {
  std::string name;            // the entry's name in the archive
  std::filesystem::path file;  // where its bytes are read from
  // When set, the entry's bytes are what this gives instead, read whole
  // before the entry is begun (a file another program rewrites in place);
  // none leaves the entry out, reported as skipped.
  std::function<std::optional<std::string>()> whole{};
};

// The same with each entry's file named separately (skipped and reported by
// entry name).
core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<ZipSource>& sources,
                                       const ZipWriteOptions& options);

// The entry that ends an archive, its bytes made once every file is written,
// from the report of them. It is not among the report's `written`.
struct ClosingEntry {
  std::string name;
  std::function<std::string(const ZipWriteReport& report)> bytes;  // none: no closing entry
};

core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<ZipSource>& sources,
                                       const ZipWriteOptions& options, const ClosingEntry& closing);

// An entry copied from another archive as it is stored there: its stored
// bytes, given by `read` piece by piece (0 at the end; an error stops the
// archive), and what its records say of them.
struct CopiedEntry {
  std::string name;
  std::uint16_t method = 8;  // 0 stored, 8 Deflate
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::function<core::Result<std::size_t>(unsigned char* data, std::size_t size)> read;
};

// An archive of copied entries (reported as written) and a closing entry.
core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<CopiedEntry>& entries,
                                       const ZipWriteOptions& options, const ClosingEntry& closing);

// The MS-DOS date and time of `time` in UTC (1980-01-01 00:00:00 outside the
// range the format holds), as {date, time}.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(TimePoint time);

}  // namespace hq::server::backup
