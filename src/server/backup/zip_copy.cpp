/*
 * Lists a Zip archive's entries as they are stored and streams one entry's stored bytes unchanged.
 * Deflate data is also inflated on the way, only to check its CRC-32 and expanded size.
 * stored_entries gives the offsets and sizes that a StoredEntryReader then reads with pread.
 */
#include "server/backup/zip_copy.hpp"

#include "server/backup/backup_types.hpp"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hq::server::backup {

namespace {

// A read of zero bytes means end of file and fails, so a short archive cannot pass as a complete
// read.
bool read_at(int fd, unsigned char* bytes, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

core::Result<std::vector<StoredEntry>> stored_entries(const ZipArchive& archive) {
  const std::uint64_t size = archive.size();
  std::vector<StoredEntry> entries;
  auto read = visit_directory_records(archive, [&](const ZipDirectoryRecord& record) -> core::Status {
    // General purpose bit 0 marks an encrypted entry.
    if ((record.flags & 0x0001) != 0) return core::Error{"unsupported Zip archive: Password required to decrypt file"};
    if (record.method != 0 && record.method != 8) {
      return core::Error{"unsupported Zip archive: Compression method not supported"};
    }
    const auto data_offset = entry_data_offset(archive, record.header_offset);
    if (!data_offset) return core::Error{"invalid Zip archive: Invalid local file header"};
    // data_offset is compared with size first, so size - *data_offset cannot wrap around.
    if (*data_offset > size || record.compressed > size - *data_offset) {
      return core::Error{"invalid Zip archive: Truncated ZIP file data"};
    }
    StoredEntry entry;
    entry.name = std::string(record.name);
    entry.method = record.method;
    entry.crc = record.crc;
    entry.compressed = record.compressed;
    entry.uncompressed = record.uncompressed;
    entry.data_offset = *data_offset;
    entries.push_back(std::move(entry));
    return core::success();
  });
  if (!read) return read.error();
  return entries;
}

struct StoredEntryReader::Inflater {
  z_stream stream{};
  bool ended = false;
  unsigned char out[1 << 16];
  // A window-bits value of -15 asks zlib for raw Deflate with no zlib header, which is how Zip
  // stores Deflate data. The output buffer is 64 KiB.
  Inflater() { inflateInit2(&stream, -15); }
  ~Inflater() { inflateEnd(&stream); }
};

StoredEntryReader::StoredEntryReader(const ZipArchive& archive, StoredEntry entry, std::string shown)
    : fd_(archive.fd()), entry_(std::move(entry)), shown_(std::move(shown)) {
  if (entry_.method == 8) inflater_ = std::make_unique<Inflater>();
}

StoredEntryReader::~StoredEntryReader() = default;

core::Status StoredEntryReader::check(const unsigned char* data, std::size_t size) {
  // For a stored entry, the CRC and size are taken over the stored bytes themselves.
  if (!inflater_) {
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(size)));
    expanded_ += size;
    return core::success();
  }
  auto& z = inflater_->stream;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  // Inflates in 64 KiB pieces until all of this input is used. Input left after the stream has
  // ended is an error.
  while (z.avail_in > 0) {
    if (inflater_->ended) return core::Error{shown_ + ": its stored bytes go on past the end of its data"};
    z.next_out = inflater_->out;
    z.avail_out = sizeof inflater_->out;
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) return core::Error{shown_ + ": its data is damaged"};
    const std::size_t produced = sizeof inflater_->out - z.avail_out;
    crc_ = static_cast<std::uint32_t>(crc32(crc_, inflater_->out, static_cast<uInt>(produced)));
    expanded_ += produced;
    if (result == Z_STREAM_END) inflater_->ended = true;
  }
  return core::success();
}

core::Status StoredEntryReader::finish() {
  if (inflater_ && !inflater_->ended) {
    // What the last input left inside the inflater.
    auto& z = inflater_->stream;
    // With no input, each Z_SYNC_FLUSH call gives out what zlib still holds. The loop stops at the
    // stream's end, or when a call yields nothing and the data is cut short.
    for (;;) {
      z.next_in = nullptr;
      z.avail_in = 0;
      z.next_out = inflater_->out;
      z.avail_out = sizeof inflater_->out;
      const int result = inflate(&z, Z_SYNC_FLUSH);
      const std::size_t produced = sizeof inflater_->out - z.avail_out;
      crc_ = static_cast<std::uint32_t>(crc32(crc_, inflater_->out, static_cast<uInt>(produced)));
      expanded_ += produced;
      if (result == Z_STREAM_END) {
        inflater_->ended = true;
        break;
      }
      if (produced == 0) break;
    }
    if (!inflater_->ended) return core::Error{shown_ + ": its data is cut short"};
  }
  // Both the CRC and the total expanded size must match the directory record's values.
  if (crc_ != entry_.crc || expanded_ != entry_.uncompressed) {
    return core::Error{shown_ + ": its data does not match its checksum"};
  }
  return core::success();
}

core::Result<std::size_t> StoredEntryReader::read(unsigned char* data, std::size_t size) {
  const std::uint64_t left = entry_.compressed - given_;
  // The check runs only on the first read after the last byte is given. Every later read returns 0
  // with no error.
  if (left == 0) {
    if (!finished_) {
      finished_ = true;
      if (auto checked = finish(); !checked) return checked.error();
    }
    return std::size_t{0};
  }
  // Example: with 100000 stored bytes and a 65536-byte buffer, reads give 65536, then 34464, then
  // 0, and the third runs finish.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  if (!read_at(fd_, data, want, entry_.data_offset + given_)) {
    // A read that stopped at end of file with errno at zero is reported as cut short.
    return core::Error{shown_ + ": " + (errno != 0 ? os_error_text(errno) : std::string("cut short"))};
  }
  given_ += want;
  if (auto checked = check(data, want); !checked) return checked.error();
  return want;
}

}  // namespace hq::server::backup
