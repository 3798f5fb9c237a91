#pragma once
// The records of the backup store: archive kinds and entries, the manifest of
// what the last archive saw, and the few settings of a server that backups use.

#include "server/backup/time_stamps.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hq::server::backup {

enum class BackupKind { base, delta, emergency };

// "base", "delta" or "emergency".
std::string_view to_string(BackupKind kind);

// Where a server keeps its world: a Java server (Geyser included) in "world"
// and its dimension folders, a Bedrock server in "worlds".
enum class BackupEdition { java, bedrock };

// The settings of one server that its backups need.
struct BackupTarget {
  std::filesystem::path dir;  // the server folder
  BackupEdition edition = BackupEdition::java;
  bool backup_enabled = true;
  std::uint32_t max_backups = 10;
};

// One archive of a server's backups folder.
struct BackupEntry {
  std::string filename;
  BackupKind kind = BackupKind::base;
  TimePoint taken_at;
  std::uint64_t size_bytes = 0;
  std::filesystem::path path;  // full path; kept in memory only

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// {"filename", "kind", "taken_at", "size_bytes"}, in this order.
boost::json::object to_json(const BackupEntry& entry);

// The modification time (whole seconds since the Unix epoch, 0 before it) and
// the size of one file.
struct FileStamp {
  std::int64_t modified = 0;
  std::uint64_t size = 0;
  // Modified in the second its scan began, or later: a rewrite at the same
  // size within that second would leave time and size as they are, so the
  // manifest records the time as kUnsettledTime, which no scan gives, and
  // the next scan counts the file as changed. A stamp read from a manifest
  // is never fresh, so a fresh one equals none of them.
  bool fresh = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The modification time the manifest records for a fresh stamp.
inline constexpr std::int64_t kUnsettledTime = -1;

// Relative path ("world/region/r.0.0.mca") to its stamp, in path order.
using FileMap = std::map<std::string, FileStamp>;

// Where an archive is found again: its file name in the backups folder and
// the id its list of files carries (file_list.hpp); an archive whose list
// carries none (one written before lists had ids) has an empty id.
struct ArchiveLink {
  std::string name;
  std::string id;
  friend bool operator==(const ArchiveLink&, const ArchiveLink&) = default;
};

// What the last archive saw, and that archive (none in a manifest written
// before manifests named it).
struct Manifest {
  FileMap files;
  std::optional<ArchiveLink> archive;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A new archive and the number of changed paths it was made for.
struct CreatedArchive {
  BackupEntry entry;
  std::uint64_t files_changed = 0;
};

// "{kind}-{%Y%m%d-%H%M%S}.zip".
std::string archive_name(BackupKind kind, TimePoint time);

// The kind and time stamp named by an archive file name, or none for a name
// the store did not make.
struct ParsedArchiveName {
  BackupKind kind;
  TimePoint taken_at;
};
std::optional<ParsedArchiveName> parse_archive_name(std::string_view filename);

// The backups folder of a server folder.
std::filesystem::path backups_dir(const std::filesystem::path& server_dir);

// A file-system failure as the user sees it: the system's message followed by
// "(os error N)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int error_number);

}  // namespace hq::server::backup
