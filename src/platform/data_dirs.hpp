#pragma once
// Where the program keeps its data for the current user.

#include <filesystem>
#include <optional>

namespace hq::platform {

// The per-user data folder: $XDG_DATA_HOME/hollowquill when XDG_DATA_HOME is an
// absolute path, else ~/.local/share/hollowquill. Nothing when HOME is unset or
// empty. Creates nothing.
std::optional<std::filesystem::path> app_data_dir();

// Where registry.json and the server folders lie: <data folder>/servers, or
// ./hollowquill-data (absolute, from the working directory) without a data folder.
std::filesystem::path servers_dir(const std::optional<std::filesystem::path>& data_dir);

}  // namespace hq::platform
