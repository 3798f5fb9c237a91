/*
 * Helpers for backup tests. They make temporary folders that are removed on destruction, write
 * files with chosen modification times, and take snapshots of folder trees as maps from path to
 * contents. They also read ZIP archives back through libarchive and build raw ZIP bytes by hand
 * with little-endian put16/put32 and a bitwise CRC-32. write_raw_zip and unicode_path_field shape
 * headers byte by byte, and all_zip_entries or zip_entries read archives back for same_entries to
 * compare. server_state and restamp work on a server folder's layout.
 */
#include "backup/backup_test_util.hpp"

#include "server/backup/file_list.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace hq::server::backup::testing {

// mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer; failure
// throws rather than letting a test run without a folder.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "hq-backup-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors are swallowed so the destructor never throws, even when a test leaves something it cannot
// remove.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Parent folders are created first. When `modified` is given, the access and modification times
// are both set to that many seconds since the epoch (e.g. 100), so tests decide which files look
// changed.
void write_file(const fs::path& path, const std::string& contents, std::optional<std::int64_t> modified) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  if (modified) {
    const timeval times[2] = {{static_cast<time_t>(*modified), 0}, {static_cast<time_t>(*modified), 0}};
    ::utimes(path.c_str(), times);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keys are paths relative to root with "/" separators. Only regular files become keys, so empty
// folders leave no trace.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // `skip` matches only top-level names; a skipped folder's subtree is not entered at all.
    if (it.depth() == 0 && std::find(skip.begin(), skip.end(), relative) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[relative] = read_file(it->path());
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> all_zip_entries(const fs::path& archive) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Switches this thread to C.UTF-8 so libarchive can convert entry names to UTF-8; the previous
  // locale is put back after reading.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t previous = ::uselocale(utf8);
  struct archive* reader = archive_read_new();
  // The seekable ZIP reader works from the central directory rather than streaming local headers.
  archive_read_support_format_zip_seekable(reader);
  if (archive_read_open_filename(reader, archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(reader);
    throw std::runtime_error("cannot open " + archive.string());
  }
  struct archive_entry* entry = nullptr;
  // ARCHIVE_WARN still yields a usable header, so reading goes on; the loop stops at end of
  // archive or on any error.
  for (int status = archive_read_next_header(reader, &entry); status == ARCHIVE_OK || status == ARCHIVE_WARN;
       status = archive_read_next_header(reader, &entry)) {
    std::string data;
    char buffer[65536];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(got));
    // A negative count is a read error, reported with libarchive's message.
    if (got < 0) throw std::runtime_error(archive_error_string(reader));
    // When the name cannot be given as UTF-8 the pointer is null, and the raw pathname is used
    // instead.
    const char* name = archive_entry_pathname_utf8(entry);
    entries.emplace_back(name != nullptr ? name : archive_entry_pathname(entry), std::move(data));
  }
  archive_read_free(reader);
  ::uselocale(previous);
  ::freelocale(utf8);
  return entries;
}

std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& archive) {
  auto entries = all_zip_entries(archive);
  // The file-list entry is dropped so tests compare only the backed-up files.
  std::erase_if(entries, [](const auto& entry) { return entry.first == kFileListEntry; });
  return entries;
}

std::vector<std::string> zip_names(const fs::path& archive) {
  std::vector<std::string> names;
  for (auto& [name, data] : zip_entries(archive)) names.push_back(name);
  return names;
}

::testing::AssertionResult same_entries(const std::vector<std::pair<std::string, std::string>>& actual,
                                        const std::vector<std::pair<std::string, std::string>>& expected) {
  // Entries are compared in order, not as a set, and only the first mismatch is reported. For data
  // "abcd" against "abXd", the first difference is reported at 2.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " entries, expected " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& [name, data] = actual[i];
    if (name != expected[i].first) {
      return ::testing::AssertionFailure() << "entry " << i << " is " << name << ", expected " << expected[i].first;
    }
    if (data != expected[i].second) {
      std::size_t at = 0;
      while (at < data.size() && at < expected[i].second.size() && data[at] == expected[i].second[at]) ++at;
      return ::testing::AssertionFailure() << name << ": " << data.size() << " bytes, expected "
                                           << expected[i].second.size() << ", first difference at " << at;
    }
  }
  return ::testing::AssertionSuccess();
}

bool unzip_accepts(const fs::path& archive) {
  // unzip -t checks every entry's CRC; -qq and the redirects silence its output, so only the exit
  // status counts.
  const std::string command = "unzip -tqq '" + archive.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Byte at+5 of a central record is the high byte of "version made by", the host system; setting it
// to 0 marks the entry as made on MS-DOS.
void mark_made_on_windows(const fs::path& archive) {
  std::string bytes = read_file(archive);
  const std::string signature("PK\x01\x02", 4);
  for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
    bytes[at + 5] = '\0';
  }
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// Reflected CRC-32 with polynomial 0xEDB88320. The term 0u - (crc & 1) is all ones when the low
// bit is set, so the polynomial is XORed in only then, without a branch. Empty input gives
// ~0xFFFFFFFF, which is 0.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes little-endian: put16(0x0102) appends 0x02 then 0x01, and bits above 16 are dropped.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Only stored entries are built, so both sizes equal the content size. The local header and
// central record share the fields from version needed through extra length. `host` becomes the
// high byte of "version made by".
void write_raw_zip(const fs::path& archive, const std::vector<RawEntry>& entries, std::uint8_t host) {
  std::string bytes;
  std::string directory;
  for (const auto& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t crc = crc32_of(entry.content);
    const auto size = static_cast<std::uint32_t>(entry.content.size());
    // The fields both headers share: version needed, flags, method 0, time and date, CRC-32, sizes.
    std::string shared;
    put16(shared, 20);
    put16(shared, entry.flags);
    put16(shared, 0);
    put32(shared, 0x00210000);  // 1980-01-01 00:00
    put32(shared, crc);
    put32(shared, size);
    put32(shared, size);
    put16(shared, static_cast<std::uint32_t>(entry.name.size()));
    put16(shared, static_cast<std::uint32_t>(entry.extra.size()));
    put32(bytes, 0x04034b50);
    bytes += shared + entry.name + entry.extra + entry.content;
    put32(directory, 0x02014b50);
    put16(directory, (std::uint32_t{host} << 8) | 20);
    directory += shared;
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // 0x10 is the MS-DOS directory attribute, given to names ending in "/".
    put32(directory, entry.name.ends_with('/') ? 0x10 : 0);
    put32(directory, offset);
    directory += entry.name + entry.extra;
  }
  // The central directory starts right after the last entry's data.
  const auto directory_at = static_cast<std::uint32_t>(bytes.size());
  bytes += directory;
  put32(bytes, 0x06054b50);
  put16(bytes, 0);
  put16(bytes, 0);
  put16(bytes, static_cast<std::uint32_t>(entries.size()));
  put16(bytes, static_cast<std::uint32_t>(entries.size()));
  put32(bytes, static_cast<std::uint32_t>(directory.size()));
  put32(bytes, directory_at);
  put16(bytes, 0);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds an Info-ZIP Unicode Path field (ID 0x7075). Its data length is 1 version byte, 4 CRC
// bytes and the name, hence 5 plus the name's size. The CRC of the header's own name lets a reader
// tell whether that name still matches.
std::string unicode_path_field(const std::string& header_name, const std::string& utf8_name) {
  std::string field;
  put16(field, 0x7075);
  put16(field, static_cast<std::uint32_t>(5 + utf8_name.size()));
  field += '\x01';
  put32(field, crc32_of(header_name));
  return field + utf8_name;
}

std::map<std::string, std::string> server_state(const fs::path& server) {
  std::map<std::string, std::string> files;
  for (const auto& top : fs::directory_iterator(server)) {
    const std::string name = top.path().filename().string();
    // Skips backups, pre-restore folders and hidden names, so only the world and server files are
    // compared.
    if (name == "backups" || name.starts_with("pre-restore-") || name.starts_with(".")) continue;
    if (fs::is_directory(top.path())) {  // through a link as well
      for (const auto& [relative, data] : snapshot(top.path())) files[name + "/" + relative] = data;
    } else if (fs::is_regular_file(top.path())) {
      files[name] = read_file(top.path());
    }
  }
  return files;
}

// Renames the archive to "<kind>-<stamp>.zip" beside the old one and sets taken_at from the stamp.
// The parse result is dereferenced, so the stamp must be one parse_name_stamp accepts.
BackupEntry restamp(const BackupEntry& entry, const std::string& stamp) {
  BackupEntry moved = entry;
  moved.filename = std::string(to_string(entry.kind)) + "-" + stamp + ".zip";
  moved.path = entry.path.parent_path() / moved.filename;
  moved.taken_at = *parse_name_stamp(stamp);
  fs::rename(entry.path, moved.path);
  return moved;
}

// mt19937 with a fixed seed gives the same bytes on every run; each byte is the low 8 bits of one
// output.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Text that repeats every 97 blocks, cut to exactly `size` bytes. Unlike random_bytes, it
// compresses well.
std::string repetitive_bytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += "block " + std::to_string(i % 97) + " of the region;";
  bytes.resize(size);
  return bytes;
}

}  // namespace hq::server::backup::testing
