#pragma once
// The folder listing of the file browser: each entry's own name, type, size
// and id (links are listed as links, never followed), folders first, then by
// the names' Unicode lower-case forms.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/model/listings.hpp"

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

// Lists the open folder `folder`, which lies at `relative` from the server
// folder's top ("/" between names; empty for the top itself), in display
// order; each entry's id is its path from there. The program's own files
// that are being written (uploads, and the staged rewrites of
// server.properties and other files) are left out. A folder that cannot be
// read fails with the system's error text; no partial list is given. An
// entry that no longer exists when it is looked at (removed while the
// folder was read) is left out.
core::Result<std::vector<FileEntry>> list_folder(platform::UniqueFd folder, std::string_view relative);

}  // namespace hq::server::files
