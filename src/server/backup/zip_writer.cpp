/*
 * Writes ZIP archives, switching to ZIP64 fields where sizes, offsets or counts need them, with
 * each entry's bytes compressed in parallel chunks. An entry is split into chunks of
 * options.chunk_size; each chunk is deflated on its own with the previous 32 KiB as a preset
 * dictionary and ends with a sync flush, so the chunk outputs joined in order, plus one empty
 * final block, form a single valid Deflate stream. Writer queues begin, chunk and end items and
 * writes them strictly in order. Each local header is written first with a zero CRC and sizes,
 * then patched in place when the entry ends. After all entries come the central directory, the end
 * records and an fsync. write_zip_with creates the file exclusively and removes it if anything
 * fails.
 */
#include "server/backup/zip_writer.hpp"

#include "core/runtime.hpp"
#include "platform/utf8.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <boost/asio/post.hpp>
#include <date/date.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace hq::server::backup {

namespace {

// Sentinel for 32-bit size and offset fields whose real value sits in a ZIP64 field. A value equal
// to it also counts as needing ZIP64, so 0xFFFFFFFF is never written as a real value.
constexpr std::uint32_t kMax32 = 0xFFFF'FFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
constexpr std::size_t kWindow = 32 * 1024;
// A stored block's LEN field is 16 bits, so stored data is cut into blocks of at most this many
// bytes, each with a 5-byte header.
constexpr std::size_t kStoredBlockMax = 65535;
// Host system 3 (Unix) in the high byte of "version made by".
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
// Octal mode of a regular file with rw-r--r-- permissions; it goes in the high 16 bits of the
// external attributes.
constexpr std::uint32_t kRegularFileMode = 0100644;

// ---------------------------------------------------------------- deflate jobs

struct Chunk {
  std::vector<unsigned char> input;
  std::vector<unsigned char> dictionary;  // up to 32 KiB of input before this chunk
  std::vector<unsigned char> output;      // raw Deflate blocks ending on a byte boundary, none final
  // CRC-32 of this chunk's input alone; the writer combines the chunk CRCs into the entry's CRC.
  std::uint32_t crc = 0;
  std::string error;
  // Set under the compressor's mutex once compress_chunk returns, whether or not error was filled.
  bool done = false;
};

// One raw deflate stream per thread, reset for every chunk.
class ThreadDeflater {
 public:
  ~ThreadDeflater() {
    if (initialised_) deflateEnd(&stream_);
  }

  // Reuses this thread's stream. A change of level ends the stream and creates it again; otherwise
  // deflateReset clears the previous chunk's state. Returns nullptr if zlib refuses.
  z_stream* prepare(int level) {
    if (initialised_ && level_ != level) {
      deflateEnd(&stream_);
      initialised_ = false;
    }
    if (!initialised_) {
      stream_ = z_stream{};
      // Window bits -15 select raw Deflate with a 32 KiB window and no zlib header or trailer, so
      // chunk outputs can be joined into one entry body.
      if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
      initialised_ = true;
      level_ = level;
    } else if (deflateReset(&stream_) != Z_OK) {
      return nullptr;
    }
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  int level_ = 0;
};

// Stored blocks for data that deflate would not shrink. They follow a byte
// boundary, which every chunk ends on.
void store_chunk(Chunk& chunk) {
  chunk.output.clear();
  const auto& input = chunk.input;
  for (std::size_t offset = 0; offset < input.size(); offset += kStoredBlockMax) {
    const auto length = static_cast<std::uint16_t>(std::min(kStoredBlockMax, input.size() - offset));
    const auto inverse = static_cast<std::uint16_t>(~length);
    // A chunk always starts on a byte boundary, so the three header bits and the padding all fit
    // in this one zero byte. Example: 70000 input bytes become blocks of 65535 and 4465 bytes,
    // 70010 bytes of output in all.
    chunk.output.push_back(0x00);  // BFINAL 0, BTYPE 00, padding
    chunk.output.push_back(static_cast<unsigned char>(length & 0xFF));
    chunk.output.push_back(static_cast<unsigned char>(length >> 8));
    chunk.output.push_back(static_cast<unsigned char>(inverse & 0xFF));
    chunk.output.push_back(static_cast<unsigned char>(inverse >> 8));
    chunk.output.insert(chunk.output.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                        input.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
}

// Fills crc, then output with byte-aligned, non-final blocks, or sets error. Runs on any thread,
// with no lock held.
void compress_chunk(Chunk& chunk, int level) {
  // thread_local gives each pool thread, and the waiting writer thread, its own stream, so deflate
  // calls need no locking.
  static thread_local ThreadDeflater deflater;
  chunk.crc = static_cast<std::uint32_t>(crc32_z(0, chunk.input.data(), chunk.input.size()));
  z_stream* stream = deflater.prepare(level);
  if (stream == nullptr) {
    chunk.error = "the Deflate encoder could not be started";
    return;
  }
  // A decoder of the joined stream still holds the previous chunk's last bytes in its window.
  // Giving the same bytes as a dictionary therefore lets matches reach across the chunk edge and
  // still decode correctly.
  if (!chunk.dictionary.empty() &&
      deflateSetDictionary(stream, chunk.dictionary.data(), static_cast<uInt>(chunk.dictionary.size())) != Z_OK) {
    chunk.error = "the Deflate encoder refused its dictionary";
    return;
  }
  // 64 spare bytes are added to deflateBound's estimate, because all input must be consumed in
  // this one deflate call.
  chunk.output.resize(deflateBound(stream, static_cast<uLong>(chunk.input.size())) + 64);
  stream->next_in = chunk.input.data();
  stream->avail_in = static_cast<uInt>(chunk.input.size());
  stream->next_out = chunk.output.data();
  stream->avail_out = static_cast<uInt>(chunk.output.size());
  // Z_SYNC_FLUSH emits all pending output and aligns it to a byte without setting the final bit,
  // so the next chunk's blocks can follow directly.
  const int result = deflate(stream, Z_SYNC_FLUSH);
  // A full output buffer counts as failure, since it cannot be told apart from output that did not
  // fit.
  if (result != Z_OK || stream->avail_in != 0 || stream->avail_out == 0) {
    chunk.error = "the Deflate encoder failed";
    return;
  }
  chunk.output.resize(chunk.output.size() - stream->avail_out);
  const std::size_t blocks = (chunk.input.size() + kStoredBlockMax - 1) / kStoredBlockMax;
  // Falls back to stored blocks when Deflate costs more than storing: input plus 5 header bytes
  // per 65535-byte block. Example: 100000 bytes make 2 blocks, so output above 100010 bytes is
  // replaced.
  if (chunk.output.size() > chunk.input.size() + 5 * blocks) store_chunk(chunk);
}

// Runs deflate jobs on the blocking pool. The thread that waits for a chunk
// runs queued jobs itself, so the writer always makes progress even when every
// pool thread is busy elsewhere.
class ChunkCompressor {
 public:
  // helpers caps how many pool jobs are posted at once. Shared is held by a shared_ptr so that
  // posted jobs keep it alive after the compressor is gone.
  ChunkCompressor(int level, unsigned helpers) : shared_(std::make_shared<Shared>()) {
    shared_->level = level;
    shared_->max_helpers = helpers;
  }
  ~ChunkCompressor() {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.clear();  // helpers still running finish their chunk and leave
  }
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // Posts a new helper only while fewer than max_helpers are running. A running helper takes new
  // jobs anyway, because it loops until the queue is empty.
  void submit(std::shared_ptr<Chunk> chunk) {
    std::unique_lock lock(shared_->mutex);
    shared_->pending.push_back(std::move(chunk));
    if (shared_->helpers < shared_->max_helpers) {
      ++shared_->helpers;
      boost::asio::post(core::blocking_pool(), [shared = shared_] { Shared::help(shared); });
    }
  }

  // Rather than idle, the caller runs queued jobs itself, which may be chunks other than the one
  // it awaits. It sleeps only when the queue is empty, that is, when a helper holds the awaited
  // chunk.
  void wait(const std::shared_ptr<Chunk>& chunk) {
    std::unique_lock lock(shared_->mutex);
    while (!chunk->done) {
      if (!shared_->pending.empty()) {
        shared_->run_one(lock);
      } else {
        shared_->finished.wait(lock);
      }
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Chunk>> pending;
    // Count of posted help calls that have not yet returned; changed only under mutex.
    unsigned helpers = 0;
    unsigned max_helpers = 0;
    int level = 6;

    // Called with the lock held and a job pending; returns with the lock held.
    void run_one(std::unique_lock<std::mutex>& lock) {
      auto chunk = std::move(pending.front());
      pending.pop_front();
      // The lock is released while compressing so that submit, wait and other helpers can proceed.
      lock.unlock();
      compress_chunk(*chunk, level);
      lock.lock();
      // done is set only after relocking, so wait, which tests done under the mutex, cannot miss
      // this notify.
      chunk->done = true;
      finished.notify_all();
    }

    // Drains the queue, then decrements helpers in the same locked section. A later submit
    // therefore sees the lower count and posts a fresh helper.
    static void help(const std::shared_ptr<Shared>& self) {
      std::unique_lock lock(self->mutex);
      while (!self->pending.empty()) self->run_one(lock);
      --self->helpers;
    }
  };

  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------- records

class Bytes {
 public:
  // Appends integers little-endian, as ZIP records store them. Example: u32(0x04034b50) appends 50
  // 4b 03 04.
  void u16(std::uint16_t v) {
    data_.push_back(static_cast<unsigned char>(v & 0xFF));
    data_.push_back(static_cast<unsigned char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v & kMax32));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void text(const std::string& s) { data_.insert(data_.end(), s.begin(), s.end()); }
  const std::vector<unsigned char>& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<unsigned char> data_;
};

// Saturates at kMax32.
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct EntryRecord {
  std::string name;
  std::uint16_t method = 8;  // Deflate, or as a copied entry is stored
  // Offset of the local header, set when its begin item is written. The two sizes below are summed
  // chunk by chunk and include the 2-byte final block.
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t crc = 0;
  bool zip64 = false;  // ZIP64 fields in the local header

  // Version 4.5 is needed when ZIP64 fields may appear, including an offset too large for 32 bits;
  // otherwise 2.0.
  std::uint16_t version() const { return zip64 || offset >= kMax32 ? 45 : 20; }
  // Bit 11 tells readers the name is UTF-8; a name of other bytes (as a
  // plugin or an unpacked archive can leave) goes without it, as its bytes.
  std::uint16_t flags() const { return !is_ascii(name) && platform::is_valid_utf8(name) ? 0x0800 : 0; }
};

// ---------------------------------------------------------------- the writer

class Writer {
 public:
  // max_in_flight_ bounds submitted but unwritten chunks. Example: 4 helpers allow 10, which caps
  // memory at about 10 chunks' buffers.
  Writer(int fd, const ZipWriteOptions& options, unsigned helpers)
      : fd_(fd),
        options_(options),
        keeper_(fd),
        compressor_(options.level, helpers),
        max_in_flight_(2 * static_cast<std::size_t>(helpers) + 2) {
    // One DOS date and time, taken from options.modified, stamps every entry.
    std::tie(dos_date_, dos_time_) = dos_date_time(options.modified);
  }

  core::Status add_file(const std::filesystem::path& source, const std::string& name, ZipWriteReport& report) {
    // Non-blocking so that a FIFO put in place of the file cannot hang the open.
    FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A path that fails to open or is not a regular file is recorded as skipped, which is not an
    // error.
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      report.skipped.push_back(name);
      return core::success();
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // ZIP64 is chosen from the size at stat time. A file that grows past 4 GiB without it makes
    // end_entry fail.
    const bool zip64 = static_cast<std::uint64_t>(info.st_size) >= options_.zip64_entry_threshold;
    // Retries on EINTR; any other failure becomes an error naming the entry. A return of 0 means
    // end of file.
    auto read = [&fd, &name](unsigned char* data, std::size_t size) -> core::Result<std::size_t> {
      for (;;) {
        const ssize_t got = ::read(fd.get(), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return core::Error{name + ": " + os_error_text(errno)};
      }
    };
    if (auto added = add_entry(name, zip64, read); !added) return added;
    report.written.push_back(name);
    return core::success();
  }

  // An entry of bytes held in memory.
  core::Status add_bytes(const std::string& name, std::string_view bytes) {
    // Consumes the view: each call copies up to size bytes and drops them from the front.
    auto read = [&bytes](unsigned char* data, std::size_t size) -> core::Result<std::size_t> {
      const std::size_t count = std::min(size, bytes.size());
      std::copy_n(bytes.data(), count, data);
      bytes.remove_prefix(count);
      return count;
    };
    return add_entry(name, bytes.size() >= options_.zip64_entry_threshold, read);
  }

  // An entry whose stored bytes are copied as they are.
  core::Status add_copy(const CopiedEntry& copy) {
    // Copied bytes go straight to the file, so every queued item of earlier entries must be
    // written first to keep file order and offset_ correct.
    while (!items_.empty()) {
      if (auto status = write_front(); !status) return status;
    }
    EntryRecord entry;
    entry.name = copy.name;
    entry.method = copy.method;
    entry.crc = copy.crc;
    entry.compressed = copy.compressed;
    entry.uncompressed = copy.uncompressed;
    entry.zip64 = options_.force_zip64 || copy.compressed >= options_.zip64_entry_threshold ||
                  copy.uncompressed >= options_.zip64_entry_threshold;
    entry.offset = offset_;
    // The CRC and sizes are known in advance, so this local header is final and is never patched.
    if (auto status = emit(local_header(entry)); !status) return status;
    // The buffer is chunk_size bytes but never more than 1 MiB.
    std::vector<unsigned char> buffer(std::min<std::size_t>(options_.chunk_size, 1u << 20));
    std::uint64_t copied = 0;
    for (;;) {
      auto got = copy.read(buffer.data(), buffer.size());
      if (!got) return got.error();
      if (*got == 0) break;
      copied += *got;
      if (auto status = emit(buffer.data(), *got); !status) return status;
    }
    // The header and bytes are already written at this point; write_zip_with deletes the partial
    // archive.
    if (copied != copy.compressed) return core::Error{copy.name + ": its stored bytes are not as long as its records say"};
    entries_.push_back(std::move(entry));
    return core::success();
  }

  // Returns the archive's total size in bytes. The size is returned only after the data has been
  // fsynced.
  core::Result<std::uint64_t> finish() {
    while (!items_.empty()) {
      if (auto status = write_front(); !status) return status.error();
    }
    const std::uint64_t directory_offset = offset_;
    // One central record per entry, in entries_ order, which is the order of the local headers.
    for (const auto& entry : entries_) {
      if (auto status = emit(central_header(entry)); !status) return status.error();
    }
    const std::uint64_t directory_size = offset_ - directory_offset;
    if (auto status = emit(end_records(directory_offset, directory_size)); !status) return status.error();
    if (::fsync(fd_) != 0) {
      if (options_.floors && core::disk::is_out_of_room(errno)) return core::Error{options_.floors->bytes};
      return core::Error{os_error_text(errno)};
    }
    return offset_;
  }

 private:
  // Reads the entry's bytes with `read` (which gives how many it put into
  // the buffer, 0 at the end), chunk by chunk, deflating them in parallel.
  template <class Read>
  core::Status add_entry(const std::string& name, bool zip64, Read& read) {
    EntryRecord entry;
    entry.name = name;
    entry.zip64 = options_.force_zip64 || zip64;
    // Items refer to entries by index, since entries_ may reallocate as later entries are added.
    items_.push_back(Item{Item::begin, entries_.size(), nullptr});
    entries_.push_back(std::move(entry));

    std::vector<unsigned char> tail;
    for (;;) {
      auto chunk = std::make_shared<Chunk>();
      chunk->input.resize(options_.chunk_size);
      std::size_t filled = 0;
      // Repeats reads until the chunk is full, because read may return fewer bytes than asked.
      while (filled < chunk->input.size()) {
        auto got = read(chunk->input.data() + filled, chunk->input.size() - filled);
        if (!got) return got.error();
        if (*got == 0) break;
        filled += *got;
      }
      // A read of 0 at the start of a chunk ends the entry. An empty source therefore has no chunk
      // items, and its body is only the final block.
      if (filled == 0) break;
      chunk->input.resize(filled);
      chunk->dictionary = tail;
      // The last min(32 KiB, filled) bytes become the next chunk's dictionary; for a 1 MiB chunk
      // that is the last 32768 bytes.
      const std::size_t keep = std::min(kWindow, filled);
      tail.assign(chunk->input.end() - static_cast<std::ptrdiff_t>(keep), chunk->input.end());
      compressor_.submit(chunk);
      items_.push_back(Item{Item::chunk, entries_.size() - 1, std::move(chunk)});
      ++chunks_in_flight_;
      // Backpressure: earlier items are written in order, each waiting for its compression, until
      // fewer than max_in_flight_ chunks remain.
      while (chunks_in_flight_ >= max_in_flight_) {
        if (auto status = write_front(); !status) return status;
      }
      // A short chunk means the source has ended, which saves a read. At an exact multiple of
      // chunk_size, the next round reads 0 and stops at filled == 0.
      if (filled < options_.chunk_size) break;
    }
    items_.push_back(Item{Item::end, entries_.size() - 1, nullptr});
    return core::success();
  }

  // begin writes the local header, chunk writes one compressed chunk, and end closes the entry.
  // Items are processed strictly front to back.
  struct Item {
    enum Type { begin, chunk, end } type;
    std::size_t entry;
    std::shared_ptr<Chunk> data;
  };

  core::Status emit(const Bytes& bytes) { return emit(bytes.data().data(), bytes.size()); }
  // Checks the disk floor first when floors is set, and reports running out of room as the floors
  // error. offset_ advances only after a full write, so it stays equal to the bytes written in
  // sequence.
  core::Status emit(const void* data, std::size_t size) {
    if (options_.floors) {
      if (auto room = core::disk::refusal(keeper_.before_write(size), *options_.floors); !room) return room;
    }
    int error_number = 0;
    if (auto status = write_all(fd_, data, size, &error_number); !status) {
      if (options_.floors && core::disk::is_out_of_room(error_number)) return core::Error{options_.floors->bytes};
      return status;
    }
    offset_ += size;
    return core::success();
  }

  core::Status write_front() {
    Item item = std::move(items_.front());
    items_.pop_front();
    EntryRecord& entry = entries_[item.entry];
    switch (item.type) {
      case Item::begin:
        // The offset is known only now, once everything before the entry has been written.
        entry.offset = offset_;
        return emit(local_header(entry));
      case Item::chunk: {
        --chunks_in_flight_;
        compressor_.wait(item.data);
        const Chunk& chunk = *item.data;
        if (!chunk.error.empty()) return core::Error{chunk.error};
        // entry.crc starts at 0, the CRC of empty data, so the first combine yields the first
        // chunk's CRC. Each later combine needs the appended chunk's length.
        entry.crc = static_cast<std::uint32_t>(
            crc32_combine(entry.crc, chunk.crc, static_cast<z_off_t>(chunk.input.size())));
        entry.uncompressed += chunk.input.size();
        entry.compressed += chunk.output.size();
        return emit(chunk.output.data(), chunk.output.size());
      }
      case Item::end:
        return end_entry(entry);
    }
    return core::success();
  }

  core::Status end_entry(EntryRecord& entry) {
    static constexpr unsigned char kFinalBlock[2] = {0x03, 0x00};  // empty final fixed-Huffman block
    // This block turns the sync-flushed chunks into a complete Deflate stream, and it adds 2 bytes
    // to the compressed size.
    if (auto status = emit(kFinalBlock, sizeof kFinalBlock); !status) return status;
    entry.compressed += sizeof kFinalBlock;
    // Without ZIP64, the 32-bit fields cannot hold these sizes.
    if (!entry.zip64 && (entry.compressed >= kMax32 || entry.uncompressed >= kMax32)) {
      return core::Error{entry.name + " grew past 4 GiB while it was being archived"};
    }
    Bytes patch;
    // pwrite leaves offset_ alone. Offset 14 is the local header's CRC field, after the 4-byte
    // signature and five 16-bit fields. Without ZIP64, 12 bytes are written: CRC, compressed size
    // and uncompressed size.
    patch.u32(entry.crc);
    if (entry.zip64) {
      if (auto status = pwrite_all(fd_, patch.data().data(), patch.size(), entry.offset + 14); !status) return status;
      Bytes sizes;
      sizes.u64(entry.uncompressed);
      sizes.u64(entry.compressed);
      // The 64-bit sizes lie after the 30-byte fixed header, the name and the 4-byte extra id and
      // length; for a 5-byte name that is offset+39. The 32-bit slots keep kMax32.
      return pwrite_all(fd_, sizes.data().data(), sizes.size(), entry.offset + 30 + entry.name.size() + 4);
    }
    patch.u32(static_cast<std::uint32_t>(entry.compressed));
    patch.u32(static_cast<std::uint32_t>(entry.uncompressed));
    return pwrite_all(fd_, patch.data().data(), patch.size(), entry.offset + 14);
  }

  Bytes local_header(const EntryRecord& entry) const {
    Bytes b;
    b.u32(0x04034b50);
    b.u16(entry.version());
    b.u16(entry.flags());
    b.u16(entry.method);
    b.u16(dos_time_);
    b.u16(dos_date_);
    b.u32(entry.crc);  // 0 until it is patched when the entry ends, unless copied
    b.u32(entry.zip64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
    b.u32(entry.zip64 ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed));
    b.u16(static_cast<std::uint16_t>(entry.name.size()));
    // 20 is the 4-byte extra header plus two 8-byte sizes.
    b.u16(entry.zip64 ? 20 : 0);
    b.text(entry.name);
    if (entry.zip64) {
      b.u16(0x0001);
      b.u16(16);
      b.u64(entry.uncompressed);  // 0 until they are patched when the entry ends, unless copied
      b.u64(entry.compressed);
    }
    return b;
  }

  Bytes central_header(const EntryRecord& entry) const {
    const bool sizes64 = entry.zip64 || entry.compressed >= kMax32 || entry.uncompressed >= kMax32;
    const bool offset64 = entry.offset >= kMax32;
    // The extra field holds a 4-byte header plus only the 64-bit values whose 32-bit slot holds
    // kMax32. Example: sizes and offset both need it, giving 28 bytes, 24 of them data.
    const std::uint16_t extra = static_cast<std::uint16_t>((sizes64 || offset64) ? 4 + (sizes64 ? 16 : 0) + (offset64 ? 8 : 0) : 0);
    Bytes b;
    b.u32(0x02014b50);
    // Made on Unix: "\\" in a name is a name character, not a separator.
    b.u16(static_cast<std::uint16_t>(kMadeOnUnix | entry.version()));
    b.u16(entry.version());
    b.u16(entry.flags());
    b.u16(entry.method);
    b.u16(dos_time_);
    b.u16(dos_date_);
    b.u32(entry.crc);
    b.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
    b.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed));
    b.u16(static_cast<std::uint16_t>(entry.name.size()));
    b.u16(extra);
    b.u16(0);  // comment
    b.u16(0);  // disk
    b.u16(0);  // internal attributes
    b.u32(kRegularFileMode << 16);  // external attributes: the Unix mode
    b.u32(offset64 ? kMax32 : static_cast<std::uint32_t>(entry.offset));
    b.text(entry.name);
    if (extra != 0) {
      b.u16(0x0001);
      b.u16(static_cast<std::uint16_t>(extra - 4));
      // Order is uncompressed size, compressed size, then offset, matching the slots set to
      // kMax32.
      if (sizes64) {
        b.u64(entry.uncompressed);
        b.u64(entry.compressed);
      }
      if (offset64) b.u64(entry.offset);
    }
    return b;
  }

  Bytes end_records(std::uint64_t directory_offset, std::uint64_t directory_size) const {
    const std::uint64_t count = entries_.size();
    // ZIP64 end records are used when forced, when the count reaches 0xFFFF, or when the
    // directory's offset or size reaches kMax32.
    const bool zip64 = options_.force_zip64 || count >= kMax16 || directory_offset >= kMax32 || directory_size >= kMax32;
    Bytes b;
    if (zip64) {
      // These bytes are emitted right after the central directory, so offset_ is where the ZIP64
      // record will start, and the locator points there.
      const std::uint64_t record_offset = offset_;
      b.u32(0x06064b50);
      b.u64(44);  // size of the rest of the record
      b.u16(45);
      b.u16(45);
      // Disk numbers are zero, and the locator later gives a total of 1 disk.
      b.u32(0);
      b.u32(0);
      b.u64(count);
      b.u64(count);
      b.u64(directory_size);
      b.u64(directory_offset);
      b.u32(0x07064b50);  // locator
      b.u32(0);
      b.u64(record_offset);
      b.u32(1);
    }
    b.u32(0x06054b50);
    b.u16(0);
    b.u16(0);
    // With ZIP64, the classic record carries only sentinels, and readers take the real values from
    // the ZIP64 record.
    b.u16(zip64 ? kMax16 : static_cast<std::uint16_t>(count));
    b.u16(zip64 ? kMax16 : static_cast<std::uint16_t>(count));
    b.u32(zip64 ? kMax32 : clamp32(directory_size));
    b.u32(zip64 ? kMax32 : clamp32(directory_offset));
    b.u16(0);  // comment
    return b;
  }

  int fd_;
  const ZipWriteOptions& options_;
  core::disk::FloorKeeper keeper_;
  ChunkCompressor compressor_;
  std::size_t max_in_flight_;
  std::size_t chunks_in_flight_ = 0;
  std::deque<Item> items_;
  std::vector<EntryRecord> entries_;
  std::uint64_t offset_ = 0;
  std::uint16_t dos_date_ = 0;
  std::uint16_t dos_time_ = 0;
};

}  // namespace

// Packs the time into DOS fields: year offset from 1980 in 7 bits, month, day, hours, minutes and
// two-second units. Years outside 1980 to 2107 fall back to year field 0, month 1, day 1 and time
// 0.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(TimePoint time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<date::days>(seconds);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> clock{seconds - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1980 || year > 2107) return {static_cast<std::uint16_t>((1u << 5) | 1u), 0};
  const auto dos_date = static_cast<std::uint16_t>((static_cast<unsigned>(year - 1980) << 9) |
                                                   (static_cast<unsigned>(ymd.month()) << 5) |
                                                   static_cast<unsigned>(ymd.day()));
  // Seconds are halved, so 13:45:31 gives hours 13, minutes 45 and 15 two-second units.
  const auto dos_time = static_cast<std::uint16_t>((static_cast<unsigned>(clock.hours().count()) << 11) |
                                                   (static_cast<unsigned>(clock.minutes().count()) << 5) |
                                                   (static_cast<unsigned>(clock.seconds().count()) / 2));
  return {dos_date, dos_time};
}

core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::filesystem::path& root,
                                       const std::vector<std::string>& names, const ZipWriteOptions& options) {
  std::vector<ZipSource> sources;
  sources.reserve(names.size());
  // Each name is both the entry name and a path under root.
  for (const auto& name : names) sources.push_back(ZipSource{name, root / name});
  return write_zip(archive, sources, options);
}

core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<ZipSource>& sources,
                                       const ZipWriteOptions& options) {
  // No closing entry is added.
  return write_zip(archive, sources, options, ClosingEntry{});
}

namespace {

// Creates `archive` and writes it with `fill`; the partial file goes on failure.
template <class Fill>
core::Result<ZipWriteReport> write_zip_with(const std::filesystem::path& archive, const ZipWriteOptions& options,
                                            const ClosingEntry& closing, const Fill& fill) {
  // Refuses before creating anything if the target directory is already below the disk floors.
  if (options.floors) {
    if (auto room = core::disk::room_of(archive.parent_path())) {
      if (auto kept = core::disk::refusal(core::disk::shortage(*room, 0, 1), *options.floors); !kept) return kept.error();
    }
  }
  // O_EXCL makes this fail when the archive already exists, so an existing file is never
  // overwritten.
  FileDescriptor fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (options.floors && core::disk::is_out_of_room(errno)) return core::Error{options.floors->bytes};
    return core::Error{os_error_text(errno)};
  }
  // threads of 0 means one helper per hardware thread, at least 1 because hardware_concurrency may
  // report 0.
  const unsigned helpers = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

  // The Writer lives inside this lambda, so it and its compressor are destroyed before the
  // descriptor is closed below.
  auto result = [&]() -> core::Result<ZipWriteReport> {
    ZipWriteReport report;
    Writer writer(fd.get(), options, helpers);
    if (auto status = fill(writer, report); !status) return status.error();
    // The closing entry goes last. Its bytes are built from the report, so they can reflect what
    // was written or skipped.
    if (closing.bytes) {
      if (auto status = writer.add_bytes(closing.name, closing.bytes(report)); !status) return status.error();
    }
    auto size = writer.finish();
    if (!size) return size.error();
    report.archive_bytes = *size;
    return report;
  }();
  fd.reset();
  // Any failure, including cancellation, removes the partial archive.
  if (!result) ::unlink(archive.c_str());
  return result;
}

}  // namespace

core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<ZipSource>& sources,
                                       const ZipWriteOptions& options, const ClosingEntry& closing) {
  // A source without whole is read from its file; a whole that returns nullopt is recorded as
  // skipped. Cancellation is checked after each source, including skipped files.
  return write_zip_with(archive, options, closing, [&](Writer& writer, ZipWriteReport& report) -> core::Status {
    for (const auto& source : sources) {
      if (!source.whole) {
        if (auto status = writer.add_file(source.file, source.name, report); !status) return status;
        if (options.cancelled && options.cancelled()) return core::Error{std::string(kArchiveCancelled)};
        continue;
      }
      const std::optional<std::string> bytes = source.whole();
      if (!bytes) {
        report.skipped.push_back(source.name);
        continue;
      }
      if (auto status = writer.add_bytes(source.name, *bytes); !status) return status;
      report.written.push_back(source.name);
      if (options.cancelled && options.cancelled()) return core::Error{std::string(kArchiveCancelled)};
    }
    return core::success();
  });
}

core::Result<ZipWriteReport> write_zip(const std::filesystem::path& archive, const std::vector<CopiedEntry>& entries,
                                       const ZipWriteOptions& options, const ClosingEntry& closing) {
  // Copied entries keep their stored bytes and method; this loop has no cancellation check.
  return write_zip_with(archive, options, closing, [&](Writer& writer, ZipWriteReport& report) -> core::Status {
    for (const auto& entry : entries) {
      if (auto status = writer.add_copy(entry); !status) return status;
      report.written.push_back(entry.name);
    }
    return core::success();
  });
}

}  // namespace hq::server::backup
