#pragma once
// Putting a downloaded Modrinth file in place: the bytes must match the
// digests the version lists for the file (SHA-512 and SHA-1, each when given;
// a file with neither does not pass), and only bytes that passed are written,
// to a temporary file beside the destination that is then renamed into place.

#include "core/result.hpp"
#include "modrinth/records.hpp"

#include <filesystem>
#include <string_view>

namespace hq::modrinth {

// True when the record lists a digest the bytes can be checked against.
bool has_digest(const VersionFile& file) noexcept;

// Success when the bytes match every digest the file lists.
core::Status verify_download(const VersionFile& file, std::string_view bytes);

// Writes the bytes to a temporary file in the destination's folder, flushes
// it and renames it over the destination. On failure the temporary file is
// removed and the destination is left as it was.
core::Status write_file_replacing(const std::filesystem::path& destination, std::string_view bytes);

// The same, but the file goes into place only when nothing exists at the
// destination yet: false (and nothing changed) when something does.
core::Result<bool> write_new_file(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace hq::modrinth
