#pragma once
// The written form of manifest.json: {"files": {path: [modified, size], ...},
// "archive": {"name": file name, "id": id}} ("archive" only when the manifest
// names the archive it was written with), pretty-printed with two spaces per level, one member or element per line,
// members in path order and no line break at the end.

#include "server/backup/backup_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hq::server::backup {

std::string write_manifest_json(const Manifest& manifest);

// None when the text is not such a document: not JSON, trailing text, no
// "files" object, or a value that is not [signed 64-bit, unsigned 64-bit].
// An "archive" member not of its form reads as none; other members are
// ignored.
std::optional<Manifest> read_manifest_json(std::string_view text);

}  // namespace hq::server::backup
