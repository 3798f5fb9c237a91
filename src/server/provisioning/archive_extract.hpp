#pragma once
// Unpacks the archives that provisioning downloads. These calls block while
// they read and write files: callers run them with
// `co_await hq::core::spawn_blocking(...)`.
//
// Every entry lands inside the target folder: names are normalised
// lexically with "\" read as a separator, nothing is written through an
// existing link, and an existing file is replaced. Extraction stops at the
// first failing entry; what was written before it stays.
//
// An archive is bounded by what its entries declare: their sizes together
// (a sparse file counted by its whole size) may not pass the ceiling, and
// every entry keeps the byte and inode floors of the target's file system
// (core/disk_floor.hpp). An archive refused by these bounds is taken back
// out: whatever it had written is removed again.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace hq::server::download {

// The most an archive of server software (a Java runtime, the Bedrock
// server package) may unpack to; real ones stay far below it.
inline constexpr std::uint64_t kArchiveExpandedLimit = std::uint64_t{4} << 30;

struct ExtractOptions {
  // Apply the permission bits an archive records, masked with 0755 (never
  // writable by others, never setuid, setgid or sticky), for archives that
  // carry programs: the Java runtime, bedrock_server. Off, files get the
  // default permissions.
  bool apply_unix_modes = false;
  // The ceiling of the declared sizes.
  std::uint64_t expanded_limit = kArchiveExpandedLimit;
  // How the refusals name the archive ("the Java runtime from Adoptium").
  std::string shown_as = "the archive";
};

// A ZIP archive, entries in central-directory order. A name with a NUL, an
// absolute name, a drive or share prefix or a ".." that climbs above the
// target ends the extraction with "invalid Zip archive: Invalid file path".
// Encrypted entries, unsupported methods (Deflate64 among them) and a bad
// CRC end it too; a file whose content failed its check is removed. No file
// times are set and no links are made (a link entry becomes a file holding
// its target). The target folder is made only as the parent of an entry.
core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                         const ExtractOptions& options = {});

// A gzip-compressed tar archive. The target folder is created when nothing is
// at its path. Leading separators, "." components and drive prefixes are
// dropped from names; an entry with a ".." component or an empty name is
// skipped. Symbolic and hard links are kept only when they stay inside the
// target; other links, devices and pipes are skipped.
core::Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                            const ExtractOptions& options = {});

// extract_zip when the file name's extension is exactly "zip" (so "ZIP" is
// not), extract_tar_gz otherwise.
core::Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                             const ExtractOptions& options = {});

}  // namespace hq::server::download
