#include "server/backup/zip_extract.hpp"

#include "platform/utf8.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(std::string_view name, bool backslash_separates) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || (backslash_separates && c == '\\')) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The name's components after "." and "a/.." are resolved; the name must be
// safe.
std::vector<std::string> normalised(std::string_view name, bool backslash_separates) {
  std::vector<std::string> kept;
  for (auto& part : components(name, backslash_separates)) {
    if (part == ".") continue;
    if (part == "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return kept;
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// What an extraction has written so far, against its bounds: the expanded
// limit over all entries, and the floors of each file system written to
// (the folder of the extraction's root or of a redirect).
class Budget {
 public:
  explicit Budget(const ExtractOptions& options) : options_(options) {}

  core::Status entry(int root_fd) {
    if (!options_.floors) return core::success();
    return core::disk::refusal(keeper(root_fd).before_entry(), *options_.floors);
  }

  core::Status bytes(int root_fd, std::size_t size) {
    expanded_ += size;
    if (options_.expanded_limit != 0 && expanded_ > options_.expanded_limit) {
      return core::Error{expanded_limit_text(options_.expanded_limit)};
    }
    if (!options_.floors) return core::success();
    return core::disk::refusal(keeper(root_fd).before_write(size), *options_.floors);
  }

  // The error of a failed call: a full disk answers the floor's sentence
  // when floors are kept.
  core::Error failure(int error_number) const {
    if (options_.floors && core::disk::is_out_of_room(error_number)) return core::Error{options_.floors->bytes};
    return core::Error{"i/o error: " + os_error_text(error_number)};
  }

 private:
  core::disk::FloorKeeper& keeper(int root_fd) {
    auto found = keepers_.find(root_fd);
    if (found == keepers_.end()) found = keepers_.emplace(root_fd, core::disk::FloorKeeper(root_fd)).first;
    return found->second;
  }

  const ExtractOptions& options_;
  std::uint64_t expanded_ = 0;
  std::map<int, core::disk::FloorKeeper> keepers_;
};

// The files and folders one extraction has written or entered, below each
// folder it writes into (by descriptor): only what is not among them was
// left by an earlier extraction.
class WrittenPaths {
 public:
  void add(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
    paths_.insert(key(root_fd, parts, count));
  }
  bool holds(int root_fd, const std::vector<std::string>& parts, std::size_t count) const {
    return paths_.contains(key(root_fd, parts, count));
  }

 private:
  // Components never hold "/", so joining them with it is unambiguous.
  static std::string key(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
    std::string text = std::to_string(root_fd);
    for (std::size_t i = 0; i < count; ++i) {
      text += '/';
      text += parts[i];
    }
    return text;
  }

  std::unordered_set<std::string> paths_;
};

int open_folder_at(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_regular_at(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Opens (and makes) each folder of `parts` below `root_fd` without following
// links; returns the innermost folder. With `written`, a file that an earlier
// extraction left where a folder must be is removed first.
core::Result<FileDescriptor> open_folders(int root_fd, const std::vector<std::string>& parts, std::size_t count,
                                          Budget& budget, WrittenPaths* written) {
  FileDescriptor current(::dup(root_fd));
  for (std::size_t i = 0; i < count; ++i) {
    int next = open_folder_at(current.get(), parts[i]);
    int failure = next < 0 ? errno : 0;
    if (failure == ENOTDIR && written != nullptr && !written->holds(root_fd, parts, i + 1) &&
        is_regular_at(current.get(), parts[i])) {
      if (::unlinkat(current.get(), parts[i].c_str(), 0) != 0) return budget.failure(errno);
      failure = ENOENT;
    }
    if (failure == ENOENT) {
      if (auto room = budget.entry(root_fd); !room) return room.error();
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return budget.failure(errno);
      next = open_folder_at(current.get(), parts[i]);
      failure = next < 0 ? errno : 0;
    }
    if (next < 0) {
      if (failure == ELOOP || failure == ENOTDIR) return core::Error{std::string(kInvalidFilePath)};
      return budget.failure(failure);
    }
    current = FileDescriptor(next);
    if (written != nullptr) written->add(root_fd, parts, i + 1);
  }
  return current;
}

int create_file_at(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Writes the current entry's content to `parts` below `root_fd`. With
// `written`, a file or folder that an earlier extraction left in its way is
// removed first (a folder with all beneath it, within its mount).
core::Status write_entry(struct archive* a, int root_fd, const std::vector<std::string>& parts, Budget& budget,
                         WrittenPaths* written) {
  auto parent = open_folders(root_fd, parts, parts.size() - 1, budget, written);
  if (!parent) return parent.error();
  if (auto room = budget.entry(root_fd); !room) return room;
  FileDescriptor out(create_file_at(parent->get(), parts.back()));
  int failure = out.valid() ? 0 : errno;
  if (failure == EISDIR && written != nullptr && !written->holds(root_fd, parts, parts.size())) {
    if (auto removed = remove_tree_at(parent->get(), parts.back()); !removed) {
      return core::Error{"i/o error: " + removed.error().message};
    }
    out = FileDescriptor(create_file_at(parent->get(), parts.back()));
    failure = out.valid() ? 0 : errno;
  }
  if (!out.valid()) {
    if (failure == ELOOP) return core::Error{std::string(kInvalidFilePath)};
    return budget.failure(failure);
  }
  if (written != nullptr) written->add(root_fd, parts, parts.size());
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) {
      // The file goes to disk while the next entries are read, well before
      // the swap flushes it (platform/tree_sync.hpp).
      (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      return core::success();
    }
    // A warning here is a checksum that does not match: the content is damaged.
    if (status != ARCHIVE_OK) return core::Error{"invalid Zip archive: " + reader_error(a)};
    if (auto within = budget.bytes(root_fd, size); !within) return within;
    int error_number = 0;
    if (auto stored = pwrite_all(out.get(), block, size, static_cast<std::uint64_t>(offset), &error_number);
        !stored) {
      return budget.failure(error_number);
    }
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name, bool backslash_separates) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;  // root, network or device path
  if (name.size() >= 2 && name[1] == ':') return false;            // drive prefix
  int depth = 0;
  bool first = true;
  for (const auto& part : components(name, backslash_separates)) {
    // A device prefix ("COM1:", "PRN:"); a ":" anywhere else is a name character.
    if (first && part.back() == ':') return false;
    first = false;
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, std::vector<unsigned char>& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr unsigned kUnixHost = 3;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kDirectoryRecord = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;
constexpr std::uint32_t kNotIn32Bits = 0xFFFFFFFF;

bool holds_nul(const unsigned char* bytes, std::size_t size) { return std::memchr(bytes, 0, size) != nullptr; }

// The extra fields of a header, by id.
template <class Visit>
void for_each_extra(const unsigned char* extra, std::size_t size, Visit visit) {
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::size_t data = at + 4;
    const std::size_t length = std::min<std::size_t>(le16(extra + at + 2), size - data);
    visit(le16(extra + at), extra + data, length);
    at = data + length;
  }
}

// A name in a header, or in its Info-ZIP Unicode path field (which the
// reader takes in its place), that holds a NUL.
bool name_holds_nul(const unsigned char* name, std::size_t name_size, const unsigned char* extra,
                    std::size_t extra_size) {
  bool found = holds_nul(name, name_size);
  for_each_extra(extra, extra_size, [&](std::uint16_t id, const unsigned char* data, std::size_t length) {
    // A version byte and the CRC-32 of the header's own name come first.
    if (id == kUnicodePathExtra && length > 5) found = found || holds_nul(data + 5, length - 5);
  });
  return found;
}

// The UTF-8 name of a header's Info-ZIP Unicode Path field, where that field
// (of version 1) carries the CRC-32 of the header's own name.
std::optional<std::string_view> unicode_path(const unsigned char* name, std::size_t name_size,
                                             const unsigned char* extra, std::size_t extra_size) {
  std::optional<std::string_view> unicode;
  for_each_extra(extra, extra_size, [&](std::uint16_t id, const unsigned char* data, std::size_t length) {
    if (unicode || id != kUnicodePathExtra || length <= 5 || data[0] != 1) return;
    if (le32(data + 1) != static_cast<std::uint32_t>(crc32_z(0, name, name_size))) return;
    unicode = std::string_view(reinterpret_cast<const char*>(data + 5), length - 5);
  });
  return unicode;
}

// An entry's name as one of its headers holds it (its directory record, or
// its own header in front of its data): the name of the header's Unicode
// Path field (`unicode_path`), else the header's name. Neither is composed
// nor decomposed: a name is its bytes.
std::string_view name_in_header(const unsigned char* name, std::size_t name_size, const unsigned char* extra,
                                std::size_t extra_size) {
  return unicode_path(name, name_size, extra, extra_size)
      .value_or(std::string_view(reinterpret_cast<const char*>(name), name_size));
}

// An entry's name by its own header, and whether its directory record says
// it was made on Unix (or OS X).
struct ZipHeaderName {
  std::string name;
  bool unix_host = false;
};

constexpr unsigned kOsXHost = 19;
constexpr std::uint16_t kUtf8Name = 0x0800;  // general purpose bit 11

// `bytes` read as IBM code page 437, in UTF-8 (ICU's converter: every byte
// is one character there); the bytes as they are should ICU lack the table.
std::string from_code_page_437(std::string_view bytes) {
  // One character of the Basic Multilingual Plane for each byte, and the NUL
  // ICU ends its text with.
  std::string text(bytes.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = ucnv_convert("UTF-8", "ibm-437", text.data(), static_cast<std::int32_t>(text.size()),
                                           bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::string(bytes);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// An entry's name by its own header, as `unmarked` reads the names its
// archive does not mark as UTF-8. `record` is its directory record, `header`
// the fixed part of its own header, followed in `names` by that header's
// name and extra fields.
ZipHeaderName entry_header_name(const unsigned char* record, const std::vector<unsigned char>& header,
                                const std::vector<unsigned char>& names, UnmarkedNames unmarked) {
  const std::size_t name_size = le16(&header[26]);
  const unsigned char* extra = names.data() + name_size;
  const std::size_t extra_size = names.size() - name_size;
  const unsigned host = record[5];
  ZipHeaderName entry;
  entry.unix_host = host == kUnixHost || host == kOsXHost;
  const auto unicode = unicode_path(names.data(), name_size, extra, extra_size);
  entry.name = unicode ? std::string(*unicode) : std::string(reinterpret_cast<const char*>(names.data()), name_size);
  // As the ZIP format says: a name neither header marks as UTF-8, from a
  // host other than Unix, is code page 437. A name of valid UTF-8 is taken
  // as it is, as every other reader takes it.
  const bool marked = ((le16(record + 8) | le16(&header[6])) & kUtf8Name) != 0;
  if (unmarked == UnmarkedNames::code_page_437 && !unicode && !entry.unix_host && !marked &&
      !platform::is_valid_utf8(entry.name)) {
    entry.name = from_code_page_437(entry.name);
  }
  return entry;
}

// What the central directory and each entry's own header say, read with
// every name's length (`name_in_header`).
struct Directory {
  bool made_on_unix = true;
  bool nul_in_a_name = false;
  std::uint64_t entries = 0;
  std::vector<std::string> names;  // the directory records' names, in its order (`DirectoryPart::names`)
  // Each entry's name in its own header, by where that header lies
  // (`DirectoryPart::entry_headers`).
  std::map<std::uint64_t, ZipHeaderName> header_names;
};

// What a reading of the directory takes besides its records: each entry's
// own header (whose name the reader takes), or the records' names.
enum class DirectoryPart { entry_headers, names };

// The offset of an entry's own header, from its directory record (ZIP64
// fields included); none when the record is cut short.
std::optional<std::uint64_t> local_header_offset(const unsigned char* record, std::size_t extra_size) {
  std::uint64_t offset = le32(record + 42);
  if (offset != kNotIn32Bits) return offset;
  // The ZIP64 field holds, in this order, each of these that does not fit.
  std::size_t skip = 0;
  if (le32(record + 24) == kNotIn32Bits) skip += 8;
  if (le32(record + 20) == kNotIn32Bits) skip += 8;
  std::optional<std::uint64_t> found;
  const unsigned char* extra = record + 46 + le16(record + 28);
  for_each_extra(extra, extra_size, [&](std::uint16_t id, const unsigned char* data, std::size_t length) {
    if (id == kZip64Extra && !found && length >= skip + 8) found = le64(data + skip);
  });
  return found;
}

// Where an archive's end record (or its ZIP64 end record) places the central
// directory, and how many records it counts.
struct DirectoryEnd {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  std::uint64_t record_at = 0;  // where the end record (or the ZIP64 one) begins
  bool zip64 = false;
};

constexpr std::uint64_t kEnd = 22;
constexpr std::uint64_t kLargestDirectory = 1ull << 30;

std::optional<DirectoryEnd> find_directory_end(int fd, std::uint64_t size) {
  if (size < kEnd) return std::nullopt;
  std::vector<unsigned char> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd + 0xFFFF)));
  const std::uint64_t tail_at = size - tail.size();
  if (!read_at(fd, tail, tail_at)) return std::nullopt;
  std::size_t end = tail.size() - kEnd + 1;
  do {
    --end;
  } while (end > 0 && le32(&tail[end]) != kEndRecord);
  if (le32(&tail[end]) != kEndRecord) return std::nullopt;
  DirectoryEnd found;
  found.count = le16(&tail[end + 10]);
  found.size = le32(&tail[end + 12]);
  found.at = le32(&tail[end + 16]);
  found.record_at = tail_at + end;
  if (found.count == 0xFFFF || found.size == kNotIn32Bits || found.at == kNotIn32Bits) {
    if (found.record_at < 20) return std::nullopt;
    std::vector<unsigned char> locator(20);
    if (!read_at(fd, locator, found.record_at - 20) || le32(locator.data()) != kZip64Locator) return std::nullopt;
    found.record_at = le64(&locator[8]);
    std::vector<unsigned char> record(56);
    if (!read_at(fd, record, found.record_at) || le32(record.data()) != kZip64EndRecord) return std::nullopt;
    found.count = le64(&record[32]);
    found.size = le64(&record[40]);
    found.at = le64(&record[48]);
    found.zip64 = true;
  }
  return found;
}

// Whether a directory record begins at `at` of `directory`.
bool starts_record(const std::vector<unsigned char>& directory, std::size_t at) {
  return at + 46 <= directory.size() && le32(&directory[at]) == kDirectoryRecord;
}

// Where the record at `at` ends (its name, extra fields and comment with it).
std::size_t record_end(const std::vector<unsigned char>& directory, std::size_t at) {
  const unsigned char* record = &directory[at];
  return at + 46 + le16(record + 28) + le16(record + 30) + le16(record + 32);
}

std::optional<Directory> read_directory(int fd, std::uint64_t size,
                                        DirectoryPart part = DirectoryPart::entry_headers,
                                        UnmarkedNames unmarked = UnmarkedNames::as_bytes) {
  const auto end = find_directory_end(fd, size);
  if (!end) return std::nullopt;
  const std::uint64_t count = end->count;
  const std::uint64_t directory_size = end->size;
  const std::uint64_t directory_at = end->at;
  const std::uint64_t record_at = end->record_at;  // where the directory ends
  const bool zip64 = end->zip64;
  // The directory is read where the reader reads it: a ZIP64 end record's
  // offset is taken as it is; otherwise the directory ends where the end
  // record begins, and bytes in front of the archive (a self-extracting
  // one) move every offset by as many. From there the reader takes records
  // for as long as they come, whatever size and count the end record gives.
  if (directory_size > kLargestDirectory || directory_size > record_at) return std::nullopt;
  const std::uint64_t start = zip64 ? directory_at : record_at - directory_size;
  if (start < directory_at) return std::nullopt;
  const std::uint64_t shift = start - directory_at;
  // A directory, its end records and the archive's comment, at most.
  constexpr std::uint64_t kEndRecords = 56 + 20 + kEnd + 0xFFFF;
  if (start >= size || size - start > kLargestDirectory + kEndRecords) return std::nullopt;
  std::vector<unsigned char> directory(static_cast<std::size_t>(size - start));
  if (!read_at(fd, directory, start)) return std::nullopt;

  Directory facts;
  std::uint64_t records = 0;
  std::vector<unsigned char> header(30);
  std::vector<unsigned char> names;
  for (std::size_t at = 0; starts_record(directory, at); ++records) {
    const unsigned char* record = &directory[at];
    const std::size_t name_size = le16(record + 28);
    const std::size_t extra_size = le16(record + 30);
    const std::size_t next = record_end(directory, at);
    if (next > directory.size()) return std::nullopt;
    if (record[5] != kUnixHost) facts.made_on_unix = false;
    facts.nul_in_a_name =
        facts.nul_in_a_name || name_holds_nul(record + 46, name_size, record + 46 + name_size, extra_size);
    if (part == DirectoryPart::names) {
      facts.names.emplace_back(name_in_header(record + 46, name_size, record + 46 + name_size, extra_size));
      at = next;
      continue;
    }

    // The entry's own header carries its name again: the reader takes that one.
    const auto offset = local_header_offset(record, extra_size);
    if (!offset || !read_at(fd, header, *offset + shift) || le32(header.data()) != kLocalHeader) return std::nullopt;
    names.resize(std::size_t{le16(&header[26])} + le16(&header[28]));
    if (!read_at(fd, names, *offset + shift + header.size())) return std::nullopt;
    const std::size_t local_name_size = le16(&header[26]);
    facts.header_names.emplace(*offset + shift, entry_header_name(record, header, names, unmarked));
    facts.nul_in_a_name = facts.nul_in_a_name || name_holds_nul(names.data(), local_name_size,
                                                                names.data() + local_name_size,
                                                                names.size() - local_name_size);
    at = next;
  }
  if (records < count) return std::nullopt;
  facts.entries = records;
  return facts;
}

// Takes the record's sizes and header offset from each of its ZIP64 fields
// in turn, where the record holds 0xFFFFFFFF for them; false when a ZIP64
// field is too short for those it must hold.
bool take_zip64_values(const unsigned char* extra, std::size_t extra_size, ZipDirectoryRecord& record) {
  bool taken = true;
  for_each_extra(extra, extra_size, [&](std::uint16_t id, const unsigned char* data, std::size_t length) {
    if (!taken || id != kZip64Extra) return;
    // The ZIP64 field holds, in this order, each of these that does not fit.
    std::size_t used = 0;
    auto take = [&](std::uint64_t& value) {
      if (value != kNotIn32Bits) return true;
      if (used + 8 > length) return false;
      value = le64(data + used);
      used += 8;
      return true;
    };
    taken = take(record.uncompressed) && take(record.compressed) && take(record.header_offset);
  });
  return taken;
}

// The names of the entries' own headers in the order the reader meets the
// entries: by where each header lies (the reader takes one entry per place).
std::vector<ZipHeaderName> in_reading_order(std::map<std::uint64_t, ZipHeaderName> names) {
  std::vector<ZipHeaderName> ordered;
  ordered.reserve(names.size());
  for (auto& [offset, name] : names) ordered.push_back(std::move(name));
  return ordered;
}

// The reader over an opened archive, each entry named as its own header
// names it (`header_names`, in reading order, by `name_in_header`): the
// reader's own names are never taken, since it composes a decomposed name
// marked UTF-8 and turns "\" into "/".
class EntryReader {
 public:
  EntryReader(const ZipArchive& archive, bool backslash_separates, std::vector<ZipHeaderName> header_names = {})
      : reader_(archive_read_new()),
        backslash_separates_(backslash_separates),
        header_names_(std::move(header_names)) {
    archive_read_support_format_zip_seekable(reader_.get());
    // From the start of the file, however far an earlier reading went.
    if (::lseek(archive.fd(), 0, SEEK_SET) != 0 ||
        archive_read_open_fd(reader_.get(), archive.fd(), 1 << 16) != ARCHIVE_OK) {
      opened_ = core::Error{"invalid Zip archive: " + reader_error(reader_.get())};
    }
  }

  struct archive* get() const noexcept { return reader_.get(); }

  // The next entry that names more than the folder itself, checked: its
  // components and whether it is a folder; none at the end.
  core::Result<std::optional<ZipEntryName>> next(struct archive_entry** found = nullptr) {
    if (!opened_) return opened_.error();
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader_.get(), &entry);
      if (status == ARCHIVE_EOF) return std::optional<ZipEntryName>();
      if (status < ARCHIVE_WARN) return core::Error{"invalid Zip archive: " + reader_error(reader_.get())};
      const std::size_t index = read_++;
      if (index >= header_names_.size()) return core::Error{"invalid Zip archive: Invalid central directory"};
      const std::string_view name = header_names_[index].name;
      if (!is_safe_entry_name(name, backslash_separates_)) return core::Error{std::string(kInvalidFilePath)};
      auto parts = normalised(name, backslash_separates_);
      if (parts.empty()) continue;  // "." or "a/..": the folder itself
      const bool folder = archive_entry_filetype(entry) == AE_IFDIR || name.back() == '/' ||
                          (backslash_separates_ && name.back() == '\\');
      if (found != nullptr) *found = entry;
      return std::optional<ZipEntryName>(ZipEntryName{std::move(parts), folder, header_names_[index].unix_host});
    }
  }

 private:
  std::unique_ptr<struct archive, ArchiveDeleter> reader_;
  bool backslash_separates_;
  std::vector<ZipHeaderName> header_names_;
  std::size_t read_ = 0;  // headers read so far
  core::Status opened_ = core::success();
};

}  // namespace

core::Result<ZipArchive> ZipArchive::open(const fs::path& path, Name name) {
  // Without waiting: a FIFO under an archive's name would hold the open
  // until something writes to it.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (name == Name::never_a_link) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP && name == Name::never_a_link) {
      return core::Error{path.filename().string() + " is a link, so it cannot be read as an archive"};
    }
    return core::Error{os_error_text(errno)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::Error{os_error_text(errno)};
  if (!S_ISREG(info.st_mode)) {
    return core::Error{path.filename().string() + " is not a regular file, so it cannot be read as an archive"};
  }
  return ZipArchive(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

core::Result<ZipArchive> ZipArchive::adopt(FileDescriptor fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::Error{os_error_text(errno)};
  if (!S_ISREG(info.st_mode)) return core::Error{"not a regular file, so it cannot be read as an archive"};
  return ZipArchive(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

bool made_on_unix(const ZipArchive& archive) {
  const auto directory = read_directory(archive.fd(), archive.size());
  return directory && directory->made_on_unix;
}

std::optional<std::vector<std::string>> directory_names(const ZipArchive& archive) {
  auto directory = read_directory(archive.fd(), archive.size(), DirectoryPart::names);
  if (!directory) return std::nullopt;
  return std::move(directory->names);
}

std::optional<std::vector<std::string>> header_names(int archive_fd) {
  struct stat info {};
  if (::fstat(archive_fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto directory = read_directory(archive_fd, static_cast<std::uint64_t>(info.st_size));
  if (!directory) return std::nullopt;
  std::vector<std::string> names;
  for (auto& entry : in_reading_order(std::move(directory->header_names))) names.push_back(std::move(entry.name));
  return names;
}

bool made_on_unix(const fs::path& archive) {
  const auto opened = ZipArchive::open(archive);
  return opened && made_on_unix(*opened);
}

core::Status visit_directory_records(const ZipArchive& archive,
                                    const std::function<core::Status(const ZipDirectoryRecord&)>& visit) {
  const core::Error invalid{"invalid Zip archive: Invalid central directory"};
  const auto end = find_directory_end(archive.fd(), archive.size());
  if (!end) return invalid;
  if (end->size > kLargestDirectory || end->at > archive.size() || end->size > archive.size() - end->at) {
    return invalid;
  }
  std::vector<unsigned char> directory(static_cast<std::size_t>(end->size));
  if (!read_at(archive.fd(), directory, end->at)) return invalid;
  std::size_t at = 0;
  for (std::uint64_t visited = 0; visited < end->count; ++visited) {
    if (!starts_record(directory, at)) return invalid;
    const std::size_t next = record_end(directory, at);
    if (next > directory.size()) return invalid;
    const unsigned char* bytes = &directory[at];
    const std::size_t name_size = le16(bytes + 28);
    ZipDirectoryRecord record;
    record.name = name_in_header(bytes + 46, name_size, bytes + 46 + name_size, le16(bytes + 30));
    record.flags = le16(bytes + 8);
    record.method = le16(bytes + 10);
    record.crc = le32(bytes + 16);
    record.compressed = le32(bytes + 20);
    record.uncompressed = le32(bytes + 24);
    record.header_offset = le32(bytes + 42);
    if (!take_zip64_values(bytes + 46 + name_size, le16(bytes + 30), record)) return invalid;
    if (auto visited_record = visit(record); !visited_record) return visited_record;
    at = next;
  }
  return core::success();
}

std::optional<std::uint64_t> entry_data_offset(const ZipArchive& archive, std::uint64_t header_offset) {
  std::vector<unsigned char> header(30);
  if (!read_at(archive.fd(), header, header_offset) || le32(header.data()) != kLocalHeader) return std::nullopt;
  return header_offset + header.size() + le16(&header[26]) + le16(&header[28]);
}

namespace {

core::Result<std::vector<ZipEntryName>> read_entry_names(const ZipArchive& archive,
                                                         const std::optional<Directory>& directory) {
  // An archive of no entries (its end record alone, as an export of no world
  // is) holds none; the reader does not take an end record at the start of
  // a file for one.
  if (directory && directory->entries == 0) return std::vector<ZipEntryName>{};
  EntryReader reader(archive, !(directory && directory->made_on_unix),
                     directory ? in_reading_order(directory->header_names) : std::vector<ZipHeaderName>{});
  std::vector<ZipEntryName> entries;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return entry.error();
    if (!*entry) break;
    entries.push_back(std::move(**entry));
  }
  // What the reader could read and this reading could not.
  if (!directory) return core::Error{"invalid Zip archive: Invalid central directory"};
  if (directory->nul_in_a_name) return core::Error{std::string(kInvalidFilePath)};
  return entries;
}

}  // namespace

core::Result<std::vector<ZipEntryName>> entry_names(const ZipArchive& archive, UnmarkedNames unmarked) {
  return read_entry_names(archive, read_directory(archive.fd(), archive.size(), DirectoryPart::entry_headers, unmarked));
}

std::string expanded_limit_text(std::uint64_t limit) {
  return "the world archive expands to more than " + std::to_string(limit) + " bytes";
}

core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const EntryFilter& filter) {
  ExtractOptions options;
  options.filter = filter;
  return extract_zip(archive, dir, options);
}

core::Status extract_zip(const fs::path& archive, const fs::path& dir, const ExtractOptions& options) {
  auto opened = ZipArchive::open(archive);
  if (!opened) return opened.error();
  return extract_zip(*opened, dir, options);
}

core::Status extract_zip(const ZipArchive& archive, const fs::path& dir, const ExtractOptions& options) {
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return core::Error{"i/o error: " + os_error_text(errno)};
  std::map<std::string, FileDescriptor> redirected;
  for (const auto& [name, folder] : options.redirects) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return core::Error{"i/o error: " + os_error_text(errno)};
    redirected.emplace(name, std::move(fd));
  }
  // Every name is checked before the first entry is written.
  const auto directory =
      read_directory(archive.fd(), archive.size(), DirectoryPart::entry_headers, options.unmarked_names);
  const auto names = read_entry_names(archive, directory);
  if (!names) return names.error();
  if (names->empty()) return core::success();
  EntryReader reader(archive, !directory->made_on_unix, in_reading_order(directory->header_names));
  Budget budget(options);
  WrittenPaths written_paths;
  WrittenPaths* written = options.replace_earlier ? &written_paths : nullptr;
  for (;;) {
    struct archive_entry* entry = nullptr;
    auto next = reader.next(&entry);
    if (!next) return next.error();
    if (!*next) return core::success();
    if (archive_entry_is_encrypted(entry) != 0) {
      return core::Error{"unsupported Zip archive: Password required to decrypt file"};
    }
    auto parts = std::move((*next)->parts);
    const bool folder = (*next)->folder;
    if (options.skip && options.skip(parts, folder)) continue;
    if (options.place) {
      auto placed = options.place(parts, folder);
      if (!placed) return placed.error();
      if (!*placed || (*placed)->empty()) continue;
      parts = std::move(**placed);
    }
    if (options.filter) {
      if (auto accepted = options.filter(parts, folder); !accepted) return accepted;
    }
    int into = dir_fd.get();
    if (const auto found = redirected.find(parts.front()); found != redirected.end()) {
      into = found->second.get();
      parts.erase(parts.begin());
      if (parts.empty()) {
        if (!folder) return core::Error{std::string(kInvalidFilePath)};
        continue;  // the redirected folder itself
      }
    }
    const auto type = archive_entry_filetype(entry);
    if (folder) {
      auto made = open_folders(into, parts, parts.size(), budget, written);
      if (!made) return made.error();
    } else if (type == AE_IFREG || type == 0) {
      if (auto wrote = write_entry(reader.get(), into, parts, budget, written); !wrote) return wrote;
    } else {
      return core::Error{std::string(kInvalidFilePath)};  // links and special files are never made
    }
  }
}

}  // namespace hq::server::backup
