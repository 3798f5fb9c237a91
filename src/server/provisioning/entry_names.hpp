#pragma once
// How archive entry names become places inside the target folder. Both "/"
// and "\" separate components; names are normalised lexically, never by
// looking at the disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

using Components = std::vector<std::string>;

// A ZIP entry name: nothing when the name contains a NUL, is absolute, starts
// with a drive or share prefix, or climbs above the target with "..". A ".."
// that cancels an earlier component of the same name is allowed, so
// "a/../b.txt" is "b.txt". An empty result names the target folder itself.
std::optional<Components> zip_entry_components(std::string_view name);

// A ZIP name that ends in "/" or "\" is a folder.
bool zip_entry_is_folder(std::string_view name);

// A tar entry name: leading separators, "." components and a drive prefix
// are dropped; nothing (skip the entry) when a ".." component remains or
// nothing is left.
std::optional<Components> tar_entry_components(std::string_view name);

// Whether a symbolic link at `link` (components inside the target) with the
// text `target` stays inside the target folder wherever other links inside
// point: the text must be relative, ".." may only lead, and the leading ".."
// may not climb above the target.
bool link_stays_inside(const Components& link, std::string_view target);

// "a/b/c" from the components.
std::string join_components(const Components& components);

}  // namespace hq::server::download
