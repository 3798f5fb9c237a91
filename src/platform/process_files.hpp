#pragma once
// Whether running programs were started from a folder, read from /proc.

#include <filesystem>

namespace hq::platform {

// True when some process that this user may inspect runs an executable that
// lies inside `folder` (compared after resolving links). `proc` is the proc
// file system; tests point it elsewhere.
bool any_process_runs_from(const std::filesystem::path& folder, const std::filesystem::path& proc = "/proc");

}  // namespace hq::platform
