#pragma once
// Entries of an archive as they are stored, for copying them into another
// archive without decompressing and compressing them again: each is read
// through on the way, and its CRC-32 and size checked against its records.

#include "core/result.hpp"
#include "server/backup/zip_extract.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hq::server::backup {

struct StoredEntry {
  std::string name;  // as its directory record names it (zip_extract.hpp), unconverted
  std::uint16_t method = 0;  // 0 stored, 8 Deflate
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t data_offset = 0;  // where its stored bytes begin in the archive
};

// The entries of `archive` in the order of its central directory; an
// archive whose directory or an entry's own header cannot be read, or that
// holds an encrypted entry or one of another method than stored or Deflate,
// gives the reason.
core::Result<std::vector<StoredEntry>> stored_entries(const ZipArchive& archive);

// Gives the stored bytes of one entry piece by piece, decompressing them as
// they pass: once they are all given (a read of 0 bytes), a stream that
// does not end there, or whose CRC-32 or size differs from the entry's
// records, is the error of that last read.
class StoredEntryReader {
 public:
  StoredEntryReader(const ZipArchive& archive, StoredEntry entry, std::string shown);
  ~StoredEntryReader();
  StoredEntryReader(const StoredEntryReader&) = delete;
  StoredEntryReader& operator=(const StoredEntryReader&) = delete;

  core::Result<std::size_t> read(unsigned char* data, std::size_t size);

 private:
  struct Inflater;
  core::Status check(const unsigned char* data, std::size_t size);
  core::Status finish();

  int fd_;
  StoredEntry entry_;
  std::string shown_;  // the entry as the errors name it
  std::uint64_t given_ = 0;
  std::uint64_t expanded_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace hq::server::backup
