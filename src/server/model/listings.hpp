#pragma once
// Listing records of a server's folder: backups, files and installed content.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/describe.hpp"
#include "core/codec/timestamp.hpp"

namespace hq::server {

enum class BackupKind { base, delta, emergency };

inline auto describe(codec::tag_t<BackupKind>) {
  return codec::enumeration<BackupKind>(
      "BackupKind", {{BackupKind::base, "base"}, {BackupKind::delta, "delta"}, {BackupKind::emergency, "emergency"}});
}

// One backup archive of a server.
struct BackupEntry {
  std::string filename;
  BackupKind kind = BackupKind::base;
  codec::Timestamp taken_at;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

inline auto describe(codec::tag_t<BackupEntry>) {
  using R = BackupEntry;
  return codec::record<R>("BackupEntry", codec::field("filename", &R::filename), codec::field("kind", &R::kind),
                          codec::field("taken_at", &R::taken_at), codec::field("size_bytes", &R::size_bytes));
}

// One entry of a server folder listing. `name` is shown (its bytes that are
// not UTF-8 as U+FFFD); `id` names the entry by its bytes, as a request
// gives it back (server/files/entry_id.hpp).
struct FileEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string id;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

inline auto describe(codec::tag_t<FileEntry>) {
  using R = FileEntry;
  return codec::record<R>("FileEntry", codec::field("name", &R::name), codec::field("is_dir", &R::is_dir),
                          codec::field("size", &R::size), codec::field("id", &R::id));
}

// One installed content file; the optional members are none when Modrinth did
// not identify the file (icon_url also when the project has no icon). `id`
// names the file by its bytes, as the file listing's entries do.
struct ContentEntry {
  std::string filename;
  std::string content_dir;
  bool disabled = false;
  std::uint64_t size = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> slug;
  std::optional<std::string> project_type;
  std::optional<std::string> client_side;
  std::optional<std::string> title;
  std::optional<std::string> icon_url;
  std::optional<std::string> version_number;
  bool update_available = false;
  std::string id;

  friend bool operator==(const ContentEntry&, const ContentEntry&) = default;
};

inline auto describe(codec::tag_t<ContentEntry>) {
  using R = ContentEntry;
  using codec::field;
  return codec::record<R>("ContentEntry", field("filename", &R::filename), field("content_dir", &R::content_dir),
                          field("disabled", &R::disabled), field("size", &R::size),
                          field("project_id", &R::project_id), field("slug", &R::slug),
                          field("project_type", &R::project_type), field("client_side", &R::client_side),
                          field("title", &R::title), field("icon_url", &R::icon_url),
                          field("version_number", &R::version_number),
                          field("update_available", &R::update_available), field("id", &R::id));
}

}  // namespace hq::server
