#pragma once
// Where a download from the dashboard is saved: a plain file name in the
// user's download folder that replaces nothing already there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hq::app {

// The last path component of a suggested name without control characters or
// leading dots; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `folder`/`name`, or the first of "name (1).ext", "name (2).ext", ... that
// does not exist yet.
std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace hq::app
