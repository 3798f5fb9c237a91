#include "server/backup/zip_copy.hpp"

#include "server/backup/backup_types.hpp"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hq::server::backup {

namespace {

constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kDirectoryRecord = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint32_t kNotIn32Bits = 0xFFFFFFFF;
constexpr std::uint64_t kLargestDirectory = 1ull << 30;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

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

bool read_at(int fd, std::vector<unsigned char>& bytes, std::uint64_t offset) {
  return read_at(fd, bytes.data(), bytes.size(), offset);
}

core::Error unreadable(const std::string& why) { return core::Error{"invalid Zip archive: " + why}; }

}  // namespace

core::Result<std::vector<StoredEntry>> stored_entries(const ZipArchive& archive) {
  const int fd = archive.fd();
  const std::uint64_t size = archive.size();
  constexpr std::uint64_t kEnd = 22;
  if (size < kEnd) return unreadable("Invalid central directory");
  std::vector<unsigned char> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd + 0xFFFF)));
  const std::uint64_t tail_at = size - tail.size();
  if (!read_at(fd, tail, tail_at)) return unreadable("Invalid central directory");
  std::size_t end = tail.size() - kEnd + 1;
  do {
    --end;
  } while (end > 0 && le32(&tail[end]) != kEndRecord);
  if (le32(&tail[end]) != kEndRecord) return unreadable("Invalid central directory");
  std::uint64_t count = le16(&tail[end + 10]);
  std::uint64_t directory_size = le32(&tail[end + 12]);
  std::uint64_t directory_at = le32(&tail[end + 16]);
  const std::uint64_t end_at = tail_at + end;
  if (count == 0xFFFF || directory_size == kNotIn32Bits || directory_at == kNotIn32Bits) {
    std::vector<unsigned char> locator(20);
    if (end_at < 20 || !read_at(fd, locator, end_at - 20) || le32(locator.data()) != kZip64Locator) {
      return unreadable("Invalid central directory");
    }
    std::vector<unsigned char> record(56);
    if (!read_at(fd, record, le64(&locator[8])) || le32(record.data()) != kZip64EndRecord) {
      return unreadable("Invalid central directory");
    }
    count = le64(&record[32]);
    directory_size = le64(&record[40]);
    directory_at = le64(&record[48]);
  }
  if (directory_size > kLargestDirectory || directory_at > size || directory_size > size - directory_at) {
    return unreadable("Invalid central directory");
  }
  std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
  if (!read_at(fd, directory, directory_at)) return unreadable("Invalid central directory");

  std::vector<StoredEntry> entries;
  unsigned char header[30];
  for (std::size_t at = 0; entries.size() < count; ) {
    if (at + 46 > directory.size() || le32(&directory[at]) != kDirectoryRecord) {
      return unreadable("Invalid central directory");
    }
    const unsigned char* record = &directory[at];
    const std::size_t name_size = le16(record + 28);
    const std::size_t extra_size = le16(record + 30);
    const std::size_t next = at + 46 + name_size + extra_size + le16(record + 32);
    if (next > directory.size()) return unreadable("Invalid central directory");
    StoredEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(record + 46), name_size);
    const std::uint16_t flags = le16(record + 8);
    entry.method = le16(record + 10);
    entry.crc = le32(record + 16);
    entry.compressed = le32(record + 20);
    entry.uncompressed = le32(record + 24);
    std::uint64_t offset = le32(record + 42);
    // The ZIP64 field holds, in this order, each of these that does not fit.
    const unsigned char* extra = record + 46 + name_size;
    for (std::size_t field = 0; field + 4 <= extra_size;) {
      const std::size_t length = std::min<std::size_t>(le16(extra + field + 2), extra_size - field - 4);
      if (le16(extra + field) == kZip64Extra) {
        const unsigned char* data = extra + field + 4;
        std::size_t used = 0;
        auto take = [&](std::uint64_t& value) {
          if (value != kNotIn32Bits) return true;
          if (used + 8 > length) return false;
          value = le64(data + used);
          used += 8;
          return true;
        };
        if (!take(entry.uncompressed) || !take(entry.compressed) || !take(offset)) {
          return unreadable("Invalid central directory");
        }
      }
      field += 4 + length;
    }
    if ((flags & 0x0001) != 0) return core::Error{"unsupported Zip archive: Password required to decrypt file"};
    if (entry.method != 0 && entry.method != 8) {
      return core::Error{"unsupported Zip archive: Compression method not supported"};
    }
    if (!read_at(fd, header, sizeof header, offset) || le32(header) != kLocalHeader) {
      return unreadable("Invalid local file header");
    }
    entry.data_offset = offset + sizeof header + le16(header + 26) + le16(header + 28);
    if (entry.data_offset > size || entry.compressed > size - entry.data_offset) {
      return unreadable("Truncated ZIP file data");
    }
    entries.push_back(std::move(entry));
    at = next;
  }
  return entries;
}

struct StoredEntryReader::Inflater {
  z_stream stream{};
  bool ended = false;
  unsigned char out[1 << 16];
  Inflater() { inflateInit2(&stream, -15); }
  ~Inflater() { inflateEnd(&stream); }
};

StoredEntryReader::StoredEntryReader(const ZipArchive& archive, StoredEntry entry, std::string shown)
    : fd_(archive.fd()), entry_(std::move(entry)), shown_(std::move(shown)) {
  if (entry_.method == 8) inflater_ = std::make_unique<Inflater>();
}

StoredEntryReader::~StoredEntryReader() = default;

core::Status StoredEntryReader::check(const unsigned char* data, std::size_t size) {
  if (!inflater_) {
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(size)));
    expanded_ += size;
    return core::success();
  }
  auto& z = inflater_->stream;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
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
  if (crc_ != entry_.crc || expanded_ != entry_.uncompressed) {
    return core::Error{shown_ + ": its data does not match its checksum"};
  }
  return core::success();
}

core::Result<std::size_t> StoredEntryReader::read(unsigned char* data, std::size_t size) {
  const std::uint64_t left = entry_.compressed - given_;
  if (left == 0) {
    if (!finished_) {
      finished_ = true;
      if (auto checked = finish(); !checked) return checked.error();
    }
    return std::size_t{0};
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  if (!read_at(fd_, data, want, entry_.data_offset + given_)) {
    return core::Error{shown_ + ": " + (errno != 0 ? os_error_text(errno) : std::string("cut short"))};
  }
  given_ += want;
  if (auto checked = check(data, want); !checked) return checked.error();
  return want;
}

}  // namespace hq::server::backup
