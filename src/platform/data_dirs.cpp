/*
 * Derives the per-user data folder from HOME and XDG_DATA_HOME, and the servers folder beneath it,
 * without touching the disk.
 */
#include "platform/data_dirs.hpp"

#include <cstdlib>
#include <system_error>

namespace hq::platform {

std::optional<std::filesystem::path> app_data_dir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives no folder, even when XDG_DATA_HOME is set.
  if (home == nullptr || *home == '\0') return std::nullopt;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "hollowquill";
  }
  return std::filesystem::path(home) / ".local" / "share" / "hollowquill";
}

std::filesystem::path servers_dir(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir / "servers";
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be read, the fallback stays the relative path
  // hollowquill-data.
  return ec ? std::filesystem::path("hollowquill-data") : cwd / "hollowquill-data";
}

}  // namespace hq::platform
