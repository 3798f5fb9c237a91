#pragma once
// Reaching into a server folder by descriptors, so that no write, rename or
// removal can be led out of it by a link: each folder on the way is opened
// from the one before it without following links, and the last component is
// acted on where it lies, a link being acted on as the link itself.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace hq::server::files {

// Opens the folder `target`, which lies at or below `base` (both absolute and
// free of links, as the path guard gives them), one component at a time from
// `base`. With `create`, missing folders are made on the way. A link on the
// way gives "path escapes the server directory"; other failures the system's
// error text.
core::Result<platform::UniqueFd> open_beneath(const std::filesystem::path& base, const std::filesystem::path& target,
                                              bool create);

// What lies at `name` in the folder `parent_fd`, links not followed.
enum class EntryKind { missing, folder, link, other };
EntryKind entry_kind_at(int parent_fd, const std::string& name);

// Removes `name` from the folder `parent_fd`: a folder with everything
// beneath it, anything else (a link included) as one entry. Links inside are
// removed, never followed. Fails with the system's error text, also when
// nothing is there.
core::Status remove_entry_at(int parent_fd, const std::string& name);

}  // namespace hq::server::files
