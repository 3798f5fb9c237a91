/*
 * Reads the mod ids a jar declares by opening it as a seekable ZIP through libarchive, finding
 * fabric.mod.json and META-INF/mods.toml among its entries, and parsing each with its own reader:
 * Boost.JSON for Fabric, and a line scanner covering only the part of TOML that Forge's modId
 * needs. DeclaredModIds builds on declared_mod_ids. It reads a candidate's ids first, then reads
 * each regular ".jar" of the folder once per object, and reports the first listed jar whose ids
 * overlap. A read or parse failure yields fewer ids, never an error.
 */
#include "server/mod_resolver/mod_ids.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>

namespace hq::server::mod_resolver {

namespace {

namespace json = boost::json;

constexpr std::string_view kFabricMetadata = "fabric.mod.json";
constexpr std::string_view kForgeMetadata = "META-INF/mods.toml";

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

// The current entry's bytes; none when it cannot be read or is larger than
// the bound.
std::optional<std::string> entry_text(struct archive* reader, struct archive_entry* entry) {
  // The stated size is checked before any bytes are read. An archive may leave it unset, so the
  // loop below also checks the running total.
  if (archive_entry_size_is_set(entry) != 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > kLargestModMetadata) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    // With the 1 MiB bound (1,048,576), 1,040,000 bytes already read plus a 16,384-byte chunk
    // makes 1,056,384, so the whole entry is dropped rather than cut short.
    if (bytes.size() + static_cast<std::size_t>(got) > kLargestModMetadata) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Carriage returns are trimmed too, because forge_mod_ids splits lines on '\n' only and CRLF text
// would otherwise leave '\r' on every value.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A TOML string value at the start of `text`, between double quotes (with
// backslash escapes) or single quotes (literal); none for anything else.
std::optional<std::string> toml_string(std::string_view text) {
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const char quote = text.front();
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return value;
    // Inside double quotes a backslash keeps only the next character, so \" gives " and \n gives
    // n. A string with no closing quote, such as "abc, yields none.
    if (c == '\\' && quote == '"' && i + 1 < text.size()) {
      value += text[++i];
      continue;
    }
    value += c;
  }
  return std::nullopt;
}

// The delimiter of a multi-line string that `text` opens and does not close;
// empty when it opens none.
std::string_view opened_multiline(std::string_view text) {
  // A delimiter found twice on the line, as in """x""", opens nothing. Once """ appears at all,
  // ''' is not checked.
  for (const std::string_view delimiter : {std::string_view("\"\"\""), std::string_view("'''")}) {
    const auto open = text.find(delimiter);
    if (open == std::string_view::npos) continue;
    if (text.find(delimiter, open + delimiter.size()) == std::string_view::npos) return delimiter;
    return {};
  }
  return {};
}

}  // namespace

std::vector<std::string> fabric_mod_ids(std::string_view text) {
  std::vector<std::string> ids;
  json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  boost::system::error_code error;
  const json::value value = json::parse(text, error, {}, options);
  if (error || !value.is_object()) return ids;
  const auto& object = value.as_object();
  if (const auto* id = object.if_contains("id"); id != nullptr && id->is_string() && !id->as_string().empty()) {
    ids.emplace_back(id->as_string());
  }
  if (const auto* provides = object.if_contains("provides"); provides != nullptr && provides->is_array()) {
    for (const auto& item : provides->as_array()) {
      if (item.is_string() && !item.as_string().empty()) ids.emplace_back(item.as_string());
    }
  }
  return ids;
}

std::vector<std::string> forge_mod_ids(std::string_view text) {
  std::vector<std::string> ids;
  bool in_mods = false;
  std::string_view multiline;  // the delimiter of the multi-line string the lines are in
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Lines inside a multi-line string are skipped up to the one holding its closing delimiter, so
    // a line such as modId="x" inside a description is not taken as a key.
    if (!multiline.empty()) {
      if (line.find(multiline) != std::string_view::npos) multiline = {};
      continue;
    }
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // Blanks and a trailing comment are removed first, so "[[ mods ]] # main" counts as [[mods]].
    // Any other header ends the mods table.
    if (line.front() == '[') {
      std::string header;
      for (const char c : line.substr(0, line.find('#'))) {
        if (c != ' ' && c != '\t') header += c;
      }
      in_mods = header == "[[mods]]";
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view value = trimmed(line.substr(equals + 1));
    // This is set before the modId test, so a multi-line value under any key, in any table, is
    // still followed.
    multiline = opened_multiline(value);
    if (!in_mods || trimmed(line.substr(0, equals)) != "modId") continue;
    if (auto id = toml_string(value); id && !id->empty()) ids.push_back(std::move(*id));
  }
  return ids;
}

// Rewinding lets a descriptor whose offset earlier reads moved be read from its start. A failed
// seek or open gives no ids.
std::set<std::string> declared_mod_ids(int jar_fd) {
  std::set<std::string> ids;
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (::lseek(jar_fd, 0, SEEK_SET) != 0 || archive_read_open_fd(reader.get(), jar_fd, 1 << 16) != ARCHIVE_OK) {
    return ids;
  }
  bool fabric = false;
  bool forge = false;
  // The scan ends once both metadata files are seen, at the archive's end, or on a status worse
  // than a warning. Warnings go on to the next entry.
  while (!fabric || !forge) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF || status < ARCHIVE_WARN) break;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) continue;
    const std::string_view path(name);
    const bool is_fabric = !fabric && path == kFabricMetadata;
    const bool is_forge = !forge && path == kForgeMetadata;
    if (!is_fabric && !is_forge) continue;
    (is_fabric ? fabric : forge) = true;
    const auto text = entry_text(reader.get(), entry);
    if (!text) continue;
    for (auto& id : is_fabric ? fabric_mod_ids(*text) : forge_mod_ids(*text)) ids.insert(std::move(id));
  }
  return ids;
}

// The candidate's ids are read first, so a candidate declaring none never reads the folder. jars_
// stays cached across calls; a stop while building it resets it, so the next call starts over
// instead of using a partial list.
std::optional<std::string> DeclaredModIds::provider_of(int candidate_fd, const std::stop_token& stop) {
  const auto wanted = declared_mod_ids(candidate_fd);
  if (wanted.empty()) return std::nullopt;
  if (!jars_) {
    auto entries = folder_.list();
    if (!entries) return std::nullopt;
    jars_.emplace();
    for (const auto& entry : *entries) {
      if (stop.stop_requested()) {
        jars_.reset();
        return std::nullopt;
      }
      // Only a regular entry whose extension is exactly "jar" is read. Files that fail to open or
      // declare no ids are left out of jars_.
      if (!entry.is_regular || extension(entry.name) != "jar") continue;
      auto file = folder_.open_file(entry.native);
      if (!file) continue;
      auto ids = declared_mod_ids(file->get());
      if (!ids.empty()) jars_->emplace_back(entry.native, std::move(ids));
    }
  }
  // Jars are tried in the folder's listing order, and the first that declares any wanted id gives
  // its name as the folder holds it.
  for (const auto& [native, ids] : *jars_) {
    for (const auto& id : wanted) {
      if (ids.contains(id)) return native;
    }
  }
  return std::nullopt;
}

}  // namespace hq::server::mod_resolver
