/*
 * Opens a ZIP archive, finds the end-of-central-directory record (and the ZIP64 record when its
 * locator is present), and parses every central-directory header into ZipEntry values the reader
 * keeps. Offsets are corrected by the length of any data placed before the archive. read() finds
 * an entry's data through its local header and streams it through one of four decoders. Input
 * pulls at most 64 KiB of compressed bytes at a time through read_at. Output passes the decoded
 * bytes to the caller's sink while counting them and building the CRC-32, which read() compares
 * with the directory's values at the end.
 */
#include "server/provisioning/zip_reader.hpp"

#include "core/http/os_error.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace hq::server::download {

using core::Error;
using core::Result;
using core::Status;

namespace {

// Little-endian signatures that open the classic end record, the ZIP64 end record, its locator,
// each central-directory header and each local header.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// kEndRecordSize is the fixed part of the classic end record; kChunk sizes every read and decode
// buffer.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kChunk = 64 * 1024;
// The central directory is read into memory whole; the largest archives this
// reads (game server jars, Bedrock packages) list tens of thousands of entries
// in a few MiB, and none comes near this.
constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;

// Compression method codes as the ZIP format numbers them; read() accepts only these four.
enum Method : std::uint16_t { kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93 };

Error invalid(std::string_view why) { return Error{"invalid Zip archive: " + std::string(why)}; }

// ZIP stores integers little-endian; these build them byte by byte, so host byte order and
// alignment do not matter.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Streams the compressed bytes of one entry in pieces.
class Input {
 public:
  // Keeps a reference to read_at, so the function object must outlive this Input; left_ counts the
  // compressed bytes not yet handed out.
  Input(const std::function<Status(std::uint64_t, void*, std::size_t)>& read_at, std::uint64_t offset,
        std::uint64_t length)
      : read_at_(read_at), offset_(offset), left_(length) {}

  // The next piece, empty at the end.
  Result<std::string_view> next() {
    // Pieces are at most kChunk bytes: a 150 KiB entry yields 64, 64 and 22 KiB, then an empty
    // view. The view points into buffer_ and is overwritten by the next call.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (length == 0) return std::string_view{};
    if (auto status = read_at_(offset_, buffer_.data(), length); !status) return std::move(status).error();
    offset_ += length;
    left_ -= length;
    return std::string_view(buffer_.data(), length);
  }

 private:
  const std::function<Status(std::uint64_t, void*, std::size_t)>& read_at_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::array<char, kChunk> buffer_{};
};

// Passes decompressed bytes on, keeping the CRC and refusing more bytes than
// the directory announced.
class Output {
 public:
  // expected is the uncompressed size recorded in the central directory.
  Output(const ZipReader::Sink& sink, std::uint64_t expected) : sink_(sink), expected_(expected) {}

  Status put(const char* data, std::size_t length) {
    if (length == 0) return core::success();
    // Checked before anything is passed on, so output beyond the recorded size never reaches the
    // sink; an entry recorded as 0 bytes refuses its first non-empty piece.
    if (written_ + length > expected_) return invalid("entry is larger than its recorded size");
    written_ += length;
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(data), length);  // NOLINT: zlib takes bytes
    return sink_(std::string_view(data, length));
  }

  std::uint64_t written() const { return written_; }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

 private:
  const ZipReader::Sink& sink_;
  std::uint64_t expected_;
  std::uint64_t written_ = 0;
  // zlib's CRC of no bytes, the starting value that crc32_z extends.
  uLong crc_ = ::crc32(0L, Z_NULL, 0);
};

// Stored entries are copied as they are; read() still checks their size and CRC afterwards.
Status copy_stored(Input& in, Output& out) {
  for (;;) {
    auto piece = in.next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) return core::success();
    if (auto status = out.put(piece->data(), piece->size()); !status) return status;
  }
}

Status inflate_raw(Input& in, Output& out) {
  z_stream stream{};
  // Negative window bits select raw deflate without a zlib header, which is how ZIP stores deflate
  // data; the End guard frees the stream on every return path.
  if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return invalid("cannot start inflating");
  struct End {
    z_stream* s;
    ~End() { ::inflateEnd(s); }
  } end{&stream};
  std::array<char, kChunk> buffer{};
  int code = Z_OK;
  // The decoder must reach Z_STREAM_END; running out of compressed bytes first is an error, and
  // bytes after the end of the stream are ignored.
  while (code != Z_STREAM_END) {
    auto piece = in.next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) return invalid("compressed data ends early");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));  // NOLINT: zlib's interface
    stream.avail_in = static_cast<uInt>(piece->size());
    // Output is drained in buffer-sized rounds: a full output buffer means inflate may still hold
    // more for this input, so another round runs.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());  // NOLINT: zlib's interface
      stream.avail_out = static_cast<uInt>(buffer.size());
      code = ::inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible with the buffers given, so it is not
      // treated as corruption.
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) return invalid("corrupt deflate stream");
      if (auto status = out.put(buffer.data(), buffer.size() - stream.avail_out); !status) return status;
    } while (stream.avail_out == 0 && code != Z_STREAM_END);
  }
  return core::success();
}

Status bunzip(Input& in, Output& out) {
  bz_stream stream{};
  if (::BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return invalid("cannot start bzip2 decompression");
  struct End {
    bz_stream* s;
    ~End() { ::BZ2_bzDecompressEnd(s); }
  } end{&stream};
  std::array<char, kChunk> buffer{};
  int code = BZ_OK;
  while (code != BZ_STREAM_END) {
    auto piece = in.next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) return invalid("compressed data ends early");
    stream.next_in = const_cast<char*>(piece->data());  // NOLINT: bzip2's interface
    stream.avail_in = static_cast<unsigned int>(piece->size());
    // Rounds continue while input is left or the output buffer came back full, and stop at the
    // stream's end.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<unsigned int>(buffer.size());
      code = ::BZ2_bzDecompress(&stream);
      if (code != BZ_OK && code != BZ_STREAM_END) return invalid("corrupt bzip2 stream");
      if (auto status = out.put(buffer.data(), buffer.size() - stream.avail_out); !status) return status;
    } while ((stream.avail_in > 0 || stream.avail_out == 0) && code != BZ_STREAM_END);
  }
  return core::success();
}

Status unzstd(Input& in, Output& out) {
  ZSTD_DStream* stream = ::ZSTD_createDStream();
  if (stream == nullptr) return invalid("cannot start zstd decompression");
  struct End {
    ZSTD_DStream* s;
    ~End() { ::ZSTD_freeDStream(s); }
  } end{stream};
  std::array<char, kChunk> buffer{};
  // ZSTD_decompressStream returns 0 once a frame is decoded and flushed.
  bool finished = false;
  // Unlike the other decoders, this loop runs until the compressed bytes run out; a frame that
  // ends early is caught by the finished check after the loop.
  for (;;) {
    auto piece = in.next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) break;
    ZSTD_inBuffer input{piece->data(), piece->size(), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      const std::size_t hint = ::ZSTD_decompressStream(stream, &output, &input);
      if (::ZSTD_isError(hint) != 0U) return invalid("corrupt zstd stream");
      // A zero hint means a frame has been fully decoded and flushed; a later nonzero hint from a
      // following frame clears it again.
      finished = hint == 0;
      if (auto status = out.put(buffer.data(), output.pos); !status) return status;
    }
    // Drain what the decoder still holds for this input.
    while (!finished) {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      ZSTD_inBuffer none{nullptr, 0, 0};
      const std::size_t hint = ::ZSTD_decompressStream(stream, &output, &none);
      if (::ZSTD_isError(hint) != 0U) return invalid("corrupt zstd stream");
      finished = hint == 0;
      if (auto status = out.put(buffer.data(), output.pos); !status) return status;
      // An output buffer that was not filled means the decoder has nothing more to flush for now.
      if (output.pos < output.size) break;
    }
  }
  // An empty entry or an unfinished frame ends here as truncated data.
  if (!finished) return invalid("compressed data ends early");
  return core::success();
}

}  // namespace

// The descriptor is moved into the reader, which keeps it open for later read() calls.
Result<ZipReader> ZipReader::open(const std::filesystem::path& archive) {
  // O_NONBLOCK: a FIFO left at the archive's name opens at once instead of
  // waiting for a writer, and is then refused by its type.
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return core::os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  // A directory reports EISDIR so the caller sees the file system's text; other non-regular types,
  // such as FIFOs or devices, get the archive error.
  if (S_ISDIR(info.st_mode)) return core::os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return invalid("not a regular file");
  ZipReader reader(std::move(fd), static_cast<std::uint64_t>(info.st_size));
  if (auto status = reader.read_directory(); !status) return std::move(status).error();
  return reader;
}

Status ZipReader::read_at(std::uint64_t offset, void* into, std::size_t length) const {
  // Written as length > file_size_ - offset so offset + length is never computed and cannot wrap;
  // file_size_ is the size seen at open.
  if (offset > file_size_ || length > file_size_ - offset) return invalid("entry lies beyond the end of the file");
  auto* bytes = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t got = ::pread(fd_.get(), bytes, length, static_cast<off_t>(offset));
    // pread may be interrupted or return fewer bytes than asked, so it is retried until the whole
    // range is read; a zero return means the file is shorter than it was at open.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::os_error(errno);
    if (got == 0) return invalid("unexpected end of file");
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return core::success();
}

Status ZipReader::read_directory() {
  // A file too short to hold even the fixed end record cannot be an archive.
  if (file_size_ < kEndRecordSize) return invalid("Invalid zip header");
  // The end record lies in the last 22 bytes plus at most a 65535-byte comment.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size_, kEndRecordSize + 0xFFFF);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  if (auto status = read_at(file_size_ - tail_size, tail.data(), tail.size()); !status) return status;
  std::optional<std::size_t> end_at;
  // Scans backwards from the last position where a whole 22-byte record fits, so the occurrence
  // nearest the end wins; for a 100-byte file the tail is all 100 bytes and the scan starts at
  // index 78.
  for (std::size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
    if (u32(&tail[i]) == kEndSignature) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return invalid("Could not find central directory end");
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = file_size_ - tail_size + *end_at;
  // Offsets 10, 12 and 16 of the end record hold the total entry count, the directory size and the
  // directory offset.
  std::uint64_t count = u16(end + 10);
  std::uint64_t directory_size = u32(end + 12);
  std::uint64_t directory_offset = u32(end + 16);

  // A ZIP64 end record, when present, sits just before the classic one (its
  // locator takes the 20 bytes in between) and holds the true values.
  const bool needs_zip64 = count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
  // directory_end is where the central directory must stop: the classic end record, or the ZIP64
  // record when one exists.
  std::uint64_t directory_end = end_offset;
  std::array<unsigned char, 20> locator{};
  // A locator that cannot be read counts as absent, which is an error only when a field of the
  // classic record is saturated.
  const bool has_locator = end_offset >= 20 && read_at(end_offset - 20, locator.data(), locator.size()).ok() &&
                           u32(locator.data()) == kZip64LocatorSignature;
  if (needs_zip64 && !has_locator) return invalid("Could not find ZIP64 central directory end");
  if (has_locator) {
    // The locator holds the ZIP64 record's offset at byte 8; the record holds the entry count,
    // directory size and directory offset at bytes 32, 40 and 48.
    const std::uint64_t record_offset = u64(&locator[8]);
    std::array<unsigned char, 56> record{};
    if (auto status = read_at(record_offset, record.data(), record.size()); !status) return status;
    if (u32(record.data()) != kZip64EndSignature) return invalid("Could not find ZIP64 central directory end");
    count = u64(&record[32]);
    directory_size = u64(&record[40]);
    directory_offset = u64(&record[48]);
    directory_end = record_offset;
  }
  // Both checks subtract instead of adding, so large 64-bit values cannot wrap past the bounds.
  if (directory_size > directory_end || directory_offset > directory_end - directory_size) {
    return invalid("Invalid central directory size or offset");
  }
  // Data placed before the archive (a self-extracting stub) shifts every offset.
  const std::uint64_t shift = directory_end - directory_size - directory_offset;
  // Each central header is at least 46 bytes, so a 460-byte directory can list at most 10 entries;
  // this also bounds the reserve below.
  if (count > directory_size / 46) return invalid("Invalid central directory size or offset");
  if (directory_size > kMaxDirectoryBytes) return invalid("central directory larger than 64 MiB");

  std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
  if (auto status = read_at(directory_offset + shift, directory.data(), directory.size()); !status) return status;
  entries_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The remaining bytes are checked first, so a count larger than the headers present fails here
    // rather than reading past the buffer.
    if (directory.size() - at < 46 || u32(&directory[at]) != kCentralSignature) {
      return invalid("Invalid Central Directory header");
    }
    const unsigned char* header = &directory[at];
    ZipEntry entry;
    const std::uint16_t made_by = u16(header + 4);
    entry.flags = u16(header + 8);
    entry.method = u16(header + 10);
    entry.crc32 = u32(header + 16);
    entry.compressed_size = u32(header + 20);
    entry.size = u32(header + 24);
    const std::size_t name_length = u16(header + 28);
    const std::size_t extra_length = u16(header + 30);
    const std::size_t comment_length = u16(header + 32);
    const std::uint32_t external = u32(header + 38);
    entry.local_header_offset = u32(header + 42);
    // The subtraction cannot wrap because at least 46 bytes remain, as checked above.
    if (directory.size() - at - 46 < name_length + extra_length + comment_length) {
      return invalid("Invalid Central Directory header");
    }
    const auto* name = reinterpret_cast<const char*>(header + 46);  // NOLINT: raw bytes
    entry.name.assign(name, name_length);
    // A made-by high byte of 3 marks a Unix host, whose mode bits sit in the upper half of the
    // external attributes; a zero upper half leaves unix_mode empty.
    if ((made_by >> 8) == 3 && (external >> 16) != 0) entry.unix_mode = external >> 16;

    // The ZIP64 extra field holds the values whose 32-bit fields are all ones.
    const unsigned char* extra = header + 46 + name_length;
    // Walks the extra field as id, size and data blocks; a block claiming more bytes than remain
    // ends the walk without error.
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::uint16_t id = u16(extra + e);
      const std::size_t size = u16(extra + e + 2);
      if (e + 4 + size > extra_length) break;
      if (id == 0x0001) {
        const unsigned char* field = extra + e + 4;
        std::size_t left = size;
        // The ZIP64 block lists only the saturated values, in the order size, compressed size,
        // local header offset; take consumes 8 bytes for each field that is all ones and fails
        // when the block is too short.
        auto take = [&](std::uint64_t& value) {
          if (value != 0xFFFFFFFF) return true;
          if (left < 8) return false;
          value = u64(field);
          field += 8;
          left -= 8;
          return true;
        };
        if (!take(entry.size) || !take(entry.compressed_size) || !take(entry.local_header_offset)) {
          return invalid("Invalid ZIP64 extra field");
        }
      }
      e += 4 + size;
    }
    // Applied after the ZIP64 values, so the 64-bit offset is the one that gets shifted.
    entry.local_header_offset += shift;
    entries_.push_back(std::move(entry));
    at += 46 + name_length + extra_length + comment_length;
  }
  return core::success();
}

Status ZipReader::read(const ZipEntry& entry, const Sink& sink) const {
  // Bit 0 of the flags marks encryption, which is refused before any data is read.
  if (entry.encrypted()) return Error{std::string(kPasswordRequired)};
  if (entry.method != kStored && entry.method != kDeflate && entry.method != kBzip2 && entry.method != kZstd) {
    return Error{std::string(kUnsupportedMethod)};
  }
  std::array<unsigned char, 30> local{};
  if (auto status = read_at(entry.local_header_offset, local.data(), local.size()); !status) return status;
  if (u32(local.data()) != kLocalSignature) return invalid("Invalid local file header");
  // The local header's name and extra lengths (bytes 26 and 28) can differ from the central
  // directory's, so the data start comes from the local copy: offset 1000 with a 9-byte name and a
  // 4-byte extra gives data at 1043.
  const std::uint64_t data_offset = entry.local_header_offset + 30 + u16(&local[26]) + u16(&local[28]);

  // A named std::function, so Input's reference to it stays valid for the whole decode.
  const std::function<Status(std::uint64_t, void*, std::size_t)> reader =
      [this](std::uint64_t offset, void* into, std::size_t length) { return read_at(offset, into, length); };
  Input in(reader, data_offset, entry.compressed_size);
  Output out(sink, entry.size);
  Status status = core::success();
  switch (entry.method) {
    case kStored: status = copy_stored(in, out); break;
    case kDeflate: status = inflate_raw(in, out); break;
    case kBzip2: status = bunzip(in, out); break;
    case kZstd: status = unzstd(in, out); break;
    default: break;
  }
  if (!status) return status;
  // A decoder can stop short of the recorded size, so the byte count is compared as well as the
  // CRC; both mismatches give the same error text.
  if (out.written() != entry.size || out.crc() != entry.crc32) return Error{std::string(kInvalidChecksum)};
  return core::success();
}

}  // namespace hq::server::download
