#include "server/backup/manifest_json.hpp"

#include "platform/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <vector>

namespace hq::server::backup {

namespace {

std::string json_text(const std::string& text) {
  return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

// The archive the manifest was written with: ",\n  \"archive\": {...}", or
// nothing when it names none.
std::string archive_member(const Manifest& manifest) {
  if (!manifest.archive) return {};
  return ",\n  \"archive\": {\n    \"name\": " + json_text(manifest.archive->name) + ",\n    \"id\": " +
         json_text(manifest.archive->id) + "\n  }";
}

// The archive a manifest names; none when the member is missing or not of
// this form, and the manifest then reads as one that names none.
std::optional<ArchiveLink> read_archive_member(const boost::json::object& document) {
  const auto* archive = document.if_contains("archive");
  if (archive == nullptr || !archive->is_object()) return std::nullopt;
  const auto* name = archive->as_object().if_contains("name");
  const auto* id = archive->as_object().if_contains("id");
  if (name == nullptr || id == nullptr || !name->is_string() || !id->is_string()) return std::nullopt;
  ArchiveLink link{std::string(name->get_string()), std::string(id->get_string())};
  if (link.name.empty() || link.id.empty()) return std::nullopt;
  return link;
}

// Paths whose bytes are not UTF-8 (a file a plugin or an unpacked archive
// named so) cannot be JSON keys: they go into this member instead, each
// key the path's bytes in hexadecimal.
constexpr std::string_view kHexNamedFiles = "files_hex";

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::optional<std::string> bytes_of_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = digit(text[at]);
    const int low = digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

// The members of one object of stamps, each on its own line.
void append_stamps(std::string& text, const std::vector<std::pair<std::string, FileStamp>>& members) {
  if (members.empty()) {
    text += "{}";
    return;
  }
  text += "{";
  bool first = true;
  for (const auto& [key, stamp] : members) {
    text += first ? "\n    " : ",\n    ";
    first = false;
    text += boost::json::serialize(boost::json::string_view(key.data(), key.size()));
    text += ": [\n      ";
    text += std::to_string(stamp.fresh ? kUnsettledTime : stamp.modified);
    text += ",\n      ";
    text += std::to_string(stamp.size);
    text += "\n    ]";
  }
  text += "\n  }";
}

// The stamp of one member's value; none when it is not [signed 64-bit,
// unsigned 64-bit].
std::optional<FileStamp> stamp_of(const boost::json::value& value) {
  const auto* pair = value.if_array();
  if (pair == nullptr || pair->size() != 2) return std::nullopt;
  const auto& modified = (*pair)[0];
  const auto& size = (*pair)[1];
  FileStamp stamp;
  if (modified.is_int64()) {
    stamp.modified = modified.get_int64();
  } else {
    return std::nullopt;  // a uint64 above INT64_MAX, a double or another type
  }
  if (size.is_uint64()) {
    stamp.size = size.get_uint64();
  } else if (size.is_int64() && size.get_int64() >= 0) {
    stamp.size = static_cast<std::uint64_t>(size.get_int64());
  } else {
    return std::nullopt;
  }
  return stamp;
}

}  // namespace

std::string write_manifest_json(const Manifest& manifest) {
  std::vector<std::pair<std::string, FileStamp>> named, hex_named;
  for (const auto& [path, stamp] : manifest.files) {
    if (platform::is_valid_utf8(path)) {
      named.emplace_back(path, stamp);
    } else {
      hex_named.emplace_back(hex_of(path), stamp);
    }
  }
  std::string text = "{\n  \"files\": ";
  append_stamps(text, named);
  if (!hex_named.empty()) {
    text += ",\n  \"" + std::string(kHexNamedFiles) + "\": ";
    append_stamps(text, hex_named);
  }
  text += archive_member(manifest);
  text += "\n}";
  return text;
}

std::optional<Manifest> read_manifest_json(std::string_view text) {
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(boost::json::string_view(text.data(), text.size()), error);
  if (error || !document.is_object()) return std::nullopt;
  const auto* files = document.as_object().if_contains("files");
  if (files == nullptr || !files->is_object()) return std::nullopt;

  Manifest manifest;
  for (const auto& [key, value] : files->as_object()) {
    const auto stamp = stamp_of(value);
    if (!stamp) return std::nullopt;
    manifest.files[std::string(key)] = *stamp;
  }
  // Absent in manifests without such paths, and in every earlier version's.
  if (const auto* hex_named = document.as_object().if_contains(kHexNamedFiles)) {
    if (!hex_named->is_object()) return std::nullopt;
    for (const auto& [key, value] : hex_named->as_object()) {
      const auto path = bytes_of_hex(std::string_view(key.data(), key.size()));
      const auto stamp = stamp_of(value);
      if (!path || !stamp) return std::nullopt;
      manifest.files[*path] = *stamp;
    }
  }
  manifest.archive = read_archive_member(document.as_object());
  return manifest;
}

}  // namespace hq::server::backup
