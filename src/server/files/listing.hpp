#pragma once
// The folder listing of the file browser: each entry's own name, type and
// size (links are listed as links, never followed), folders first, then by
// the names' Unicode lower-case forms.

#include "core/result.hpp"
#include "server/model/listings.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::files {

// The whole name in lower case by the Unicode default full mapping (final
// sigma included), as UTF-8; text that is not valid UTF-8 is compared as
// its U+FFFD form.
std::string lower_case_key(std::string_view name);

// Sorts in place, stably: folders before everything else, then by the
// lower-case keys compared as UTF-8 bytes.
void sort_listing(std::vector<FileEntry>& entries);

// Lists the folder `target` in display order. It lies at or below `base`
// (both as the path guard gives them, free of links) and is opened one
// component at a time from `base` without following links, so a link put in
// the place of a folder after the path was checked gives "path escapes the
// server directory". A folder that cannot be opened or read fails with the
// system's error text; no partial list is given. An entry that no longer
// exists when it is looked at (removed while the folder was read) is left
// out.
core::Result<std::vector<FileEntry>> list_folder(const std::filesystem::path& base,
                                                 const std::filesystem::path& target);

}  // namespace hq::server::files
