#pragma once
// Reaching into a server folder by descriptors, so that no write, rename or
// removal can be led out of it by a link: each folder on the way is opened
// from the one before it without following links, and the last component is
// acted on where it lies, a link being acted on as the link itself.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <array>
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

// Opens the folder `relative` below the open folder `dir_fd` one component at
// a time, without following links, as open_beneath does; "." components are
// skipped and ".." is refused ("path escapes the server directory").
core::Result<platform::UniqueFd> open_below(int dir_fd, const std::filesystem::path& relative, bool create);

// The folders a server's content lives in, each a direct child of the server
// folder.
inline constexpr std::array<std::string_view, 5> kContentFolderNames = {"mods", "plugins", "datapacks",
                                                                        "resourcepacks", "shaderpacks"};
bool is_content_folder_name(std::string_view name) noexcept;

// Opens the content folder `name` of the server folder `base` (free of
// links, as the path guard gives it). Unlike any other folder, a content
// folder that is itself a link is followed: only the machine's own user can
// make one, and keeping mods on another disk is a layout of theirs. Nothing
// inside it is ever followed. With `create`, a missing folder is made.
core::Result<platform::UniqueFd> open_content_folder(const std::filesystem::path& base, std::string_view name,
                                                     bool create);

// What lies at `name` in the folder `parent_fd`, links not followed.
enum class EntryKind { missing, folder, link, other };
EntryKind entry_kind_at(int parent_fd, const std::string& name);

// Removes `name` from the folder `parent_fd`: a folder with everything
// beneath it, anything else (a link included) as one entry. Links inside are
// removed, never followed. Fails with the system's error text, also when
// nothing is there.
core::Status remove_entry_at(int parent_fd, const std::string& name);

// Renames `name` to `new_name` within the folder `parent_fd`; an existing
// `new_name` (not a folder) is replaced. A link is renamed as the link.
core::Status rename_entry_at(int parent_fd, const std::string& name, const std::string& new_name);

}  // namespace hq::server::files
