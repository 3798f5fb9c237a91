#pragma once
// The written form of manifest.json: {"files": {path: [modified, size], ...}},
// pretty-printed with two spaces per level, one member or element per line,
// members in path order and no line break at the end. Paths whose bytes are
// not UTF-8 go after it, in "files_hex": {hex of the path's bytes: [modified,
// size], ...}; a manifest without such paths has no such member. Last comes
// "archive": {"name": file name, "id": id}, only when the manifest names the
// archive it was written with.

#include "server/backup/backup_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hq::server::backup {

std::string write_manifest_json(const Manifest& manifest);

// None when the text is not such a document: not JSON, trailing text, no
// "files" object, or a value that is not [signed 64-bit, unsigned 64-bit];
// a "files_hex" that is not an object of such values under keys of
// lower-case hexadecimal pairs. An "archive" member not of its form reads
// as none; other members are ignored.
std::optional<Manifest> read_manifest_json(std::string_view text);

}  // namespace hq::server::backup
