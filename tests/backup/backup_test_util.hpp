#pragma once
// Helpers of the backup tests: a temporary server folder, files with chosen
// contents and times, and a look inside archives.

#include "server/backup/backup_types.hpp"
#include "server/backup/work_journal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::server::backup::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// The journal of unfinished work of the server folder `server_dir`, kept in a
// folder of its own as the servers folder keeps it.
class TestJournal {
 public:
  explicit TestJournal(const fs::path& server_dir) : journal_(dir_ / "journal.json", server_dir) {}
  operator WorkJournal&() { return journal_; }
  const fs::path& file() const { return journal_.file(); }

 private:
  TempDir dir_;
  WorkJournal journal_;
};

// Writes `contents` (making parent folders) and, when given, sets the
// modification time to `modified` seconds since the epoch.
void write_file(const fs::path& path, const std::string& contents, std::optional<std::int64_t> modified = {});
std::string read_file(const fs::path& path);

// Every regular file beneath `root` with its contents, by relative path;
// folders named in `skip` at the top level are left out.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip = {});

// The entries of an archive, in archive order, read with libarchive: all of
// them, or those other than a backup archive's list of files.
std::vector<std::pair<std::string, std::string>> all_zip_entries(const fs::path& archive);
std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& archive);
std::vector<std::string> zip_names(const fs::path& archive);

// Compares entry lists by name and contents; a failure names the entry and
// the first differing byte instead of printing the contents.
::testing::AssertionResult same_entries(const std::vector<std::pair<std::string, std::string>>& actual,
                                        const std::vector<std::pair<std::string, std::string>>& expected);

// `unzip -tqq` on the archive: true when Info-ZIP finds no error.
bool unzip_accepts(const fs::path& archive);

// Marks every central-directory entry of `archive` as made on MS-DOS, as a
// Windows zipper writes them.
void mark_made_on_windows(const fs::path& archive);

// The pieces of archives written byte by byte: a CRC-32, and 16- and 32-bit
// numbers as ZIP records hold them (least significant byte first).
std::uint32_t crc32_of(std::string_view bytes);
void put16(std::string& out, std::uint32_t value);
void put32(std::string& out, std::uint32_t value);

// One entry of an archive written byte by byte, stored: its name's bytes,
// its general purpose flags (0x800: the name is UTF-8), the extra fields of
// both its headers, and its content.
struct RawEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::string extra;
  std::string content;
};

// Writes an archive of `entries` whose every entry is made on `host` (0
// MS-DOS, as Windows zippers write, 3 Unix).
void write_raw_zip(const fs::path& archive, const std::vector<RawEntry>& entries, std::uint8_t host);

// An Info-ZIP Unicode Path field (0x7075) for an entry named `header_name`
// in its headers: version 1, the CRC-32 of that name, and `utf8_name`.
std::string unicode_path_field(const std::string& header_name, const std::string& utf8_name);

// Every regular file of a server folder by relative path with the world
// folders read through a link, leaving out the backups and whatever a restore
// or import keeps aside (pre-restore and dot-prefixed folders).
std::map<std::string, std::string> server_state(const fs::path& server);

// Renames an archive to carry the given stamp ("20240101-000100"), as if it
// had been taken then; returns the new entry.
BackupEntry restamp(const BackupEntry& entry, const std::string& stamp);

// Bytes that do not compress, and bytes that do.
std::string random_bytes(std::size_t size, unsigned seed);
std::string repetitive_bytes(std::size_t size);

}  // namespace hq::server::backup::testing
