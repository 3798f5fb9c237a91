/*
 * Turns backup records into the text the store shows and reads back: kind words, an entry's JSON,
 * archive file names and their parse, and error messages. One table of kinds serves both
 * directions, so the words `to_string` writes are the words `parse_archive_name` accepts.
 */
#include "server/backup/backup_types.hpp"

#include <array>
#include <utility>

namespace hq::server::backup {

namespace {

constexpr std::array<std::pair<BackupKind, std::string_view>, 3> kKindTexts{{
    {BackupKind::base, "base"},
    {BackupKind::delta, "delta"},
    {BackupKind::emergency, "emergency"},
}};

}  // namespace

std::string_view to_string(BackupKind kind) {
  for (const auto& [value, text] : kKindTexts) {
    if (value == kind) return text;
  }
  // Reached only for a value outside the table; each of the three declared kinds has its row
  // above.
  return "base";
}

boost::json::object to_json(const BackupEntry& entry) {
  boost::json::object object;
  object["filename"] = entry.filename;
  object["kind"] = to_string(entry.kind);
  object["taken_at"] = format_rfc3339(entry.taken_at);
  object["size_bytes"] = entry.size_bytes;
  return object;
}

std::string archive_name(BackupKind kind, TimePoint time) {
  std::string name(to_string(kind));
  name += '-';
  name += format_name_stamp(time);
  name += ".zip";
  return name;
}

// A name must end in ".zip" and begin with a kind word and '-'. For "delta-{stamp}.zip" the prefix
// is 6 bytes and the text between it and ".zip" goes to `parse_name_stamp`. The first kind whose
// prefix matches decides: a stamp that fails to parse gives none, and later kinds are not tried.
std::optional<ParsedArchiveName> parse_archive_name(std::string_view filename) {
  constexpr std::string_view kExtension = ".zip";
  if (filename.size() < kExtension.size() || filename.substr(filename.size() - kExtension.size()) != kExtension) {
    return std::nullopt;
  }
  for (const auto& [kind, text] : kKindTexts) {
    const std::size_t prefix = text.size() + 1;
    // The size check comes first, so neither the prefix read nor the stamp length below can run
    // past the name's end.
    if (filename.size() < prefix + kExtension.size() || filename.substr(0, text.size()) != text ||
        filename[text.size()] != '-') {
      continue;
    }
    const auto stamp = parse_name_stamp(filename.substr(prefix, filename.size() - prefix - kExtension.size()));
    if (!stamp) return std::nullopt;
    return ParsedArchiveName{kind, *stamp};
  }
  return std::nullopt;
}

std::filesystem::path backups_dir(const std::filesystem::path& server_dir) { return server_dir / "backups"; }

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text(int error_number) { return os_error_text(std::error_code(error_number, std::generic_category())); }

}  // namespace hq::server::backup
