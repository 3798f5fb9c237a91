#include "server/manager/unfinished_work.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

// The names replace_file gives its temporary files: ".registry.json.tmp-*".
bool is_registry_temporary(const std::string& name) {
  return name.starts_with("." + std::string(kFileName) + ".tmp-");
}

}  // namespace

core::Status mark_unfinished(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::Error(error.message());
  const fs::path marker = folder / kCreationMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error(std::system_category().message(errno));
  ::close(fd);
  return core::success();
}

void mark_finished(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kCreationMarker, ignored);
}

CleanedUp clean_unfinished(const fs::path& servers_dir, const Entries& registered) {
  std::set<fs::path> registered_folders;
  for (const auto& [id, server] : registered) {
    registered_folders.insert(servers_dir / id.to_string());
    if (!server.dir.empty()) registered_folders.insert(server.dir);
  }
  CleanedUp cleaned;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    std::error_code ignored;
    if (is_registry_temporary(path.filename().string()) && !fs::is_directory(fs::symlink_status(path, ignored))) {
      if (fs::remove(path, ignored)) cleaned.files.push_back(path);
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(path, ignored))) continue;
    if (!fs::exists(fs::symlink_status(path / kCreationMarker, ignored))) continue;
    if (registered_folders.contains(path)) {
      mark_finished(path);
    } else {
      fs::remove_all(path, ignored);
      if (!ignored) cleaned.folders.push_back(path);
    }
  }
  return cleaned;
}

}  // namespace hq::server::registry
