#pragma once
// Extraction of backup archives into a folder. Every name is checked before
// anything is written: a name that is absolute, carries a drive or device
// prefix, or climbs out of the folder stops the extraction, and no file is
// ever written through a link (links are neither followed nor made).

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace hq::server::backup {

inline constexpr std::string_view kInvalidFilePath = "invalid Zip archive: Invalid file path";

// True when `name` may be extracted into a folder: no NUL, no "/" or "\" at
// its start, no drive ("C:"), device or network prefix, and no ".." that
// climbs above the folder ("a/../b" is fine). Both "/" and "\" separate.
bool is_safe_entry_name(std::string_view name);

// Extracts every entry of `archive` into `dir`, in central-directory order;
// existing files are overwritten.
core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace hq::server::backup
