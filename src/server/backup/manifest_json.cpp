#include "server/backup/manifest_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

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

}  // namespace

std::string write_manifest_json(const Manifest& manifest) {
  if (manifest.files.empty()) return "{\n  \"files\": {}" + archive_member(manifest) + "\n}";
  std::string text = "{\n  \"files\": {";
  bool first = true;
  for (const auto& [path, stamp] : manifest.files) {
    text += first ? "\n    " : ",\n    ";
    first = false;
    text += boost::json::serialize(boost::json::string_view(path.data(), path.size()));
    text += ": [\n      ";
    text += std::to_string(stamp.modified);
    text += ",\n      ";
    text += std::to_string(stamp.size);
    text += "\n    ]";
  }
  text += "\n  }";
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
    manifest.files[std::string(key)] = stamp;
  }
  manifest.archive = read_archive_member(document.as_object());
  return manifest;
}

}  // namespace hq::server::backup
