/*
 * Scans the numeric entries of a proc tree and reports whether any process's exe link points
 * inside a folder; unreadable entries are skipped, and a folder that cannot be resolved gives
 * false.
 */
#include "platform/process_files.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace hq::platform {

namespace fs = std::filesystem;

namespace {

bool is_pid(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Compares whole path components: with folder /opt/app, /opt/app/bin/tool is inside, while
// /opt/app itself and /opt/apple/tool are not.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

}  // namespace

bool any_process_runs_from(const fs::path& folder, const fs::path& proc) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) return false;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    if (!is_pid(it->path().filename().string())) continue;
    std::error_code unreadable;  // another user's process, or one that just ended
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable && lies_inside(exe, resolved)) return true;
  }
  return false;
}

}  // namespace hq::platform
