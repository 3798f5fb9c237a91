#include "server/backup/manifest_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace hq::server::backup {

std::string write_manifest_json(const Manifest& manifest) {
  if (manifest.files.empty()) return "{\n  \"files\": {}\n}";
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
  text += "\n  }\n}";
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
  return manifest;
}

}  // namespace hq::server::backup
