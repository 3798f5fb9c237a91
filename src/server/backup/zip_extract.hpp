#pragma once
// Extraction of backup archives into a folder. Every name is checked before
// anything is written: a name that is absolute, carries a drive or device
// prefix, or climbs out of the folder stops the extraction, and no file is
// ever written through a link (links are neither followed nor made).

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

inline constexpr std::string_view kInvalidFilePath = "invalid Zip archive: Invalid file path";

// True when `name` may be extracted into a folder: no NUL, no "/" or "\" at
// its start, no drive ("C:"), device or network prefix, and no ".." that
// climbs above the folder ("a/../b" is fine). Both "/" and "\" separate.
bool is_safe_entry_name(std::string_view name);

// Asked about each entry before it is written: its name's components (after
// "." and "a/.." are resolved) and whether it is a folder; a failure stops
// the extraction with that error.
using EntryFilter = std::function<core::Status(const std::vector<std::string>& parts, bool folder)>;

// Extracts every entry of `archive` into `dir`, in central-directory order;
// existing files are overwritten. An entry whose content does not match its
// checksum fails the extraction.
core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const EntryFilter& filter = {});

}  // namespace hq::server::backup
