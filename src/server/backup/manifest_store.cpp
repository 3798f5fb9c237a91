#include "server/backup/manifest_store.hpp"

#include "core/log.hpp"
#include "platform/bounded_read.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/manifest_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace hq::server::backup {

namespace {

constexpr const char* kManifestName = "manifest.json";

void warn_too_large(const std::filesystem::path& server_dir) {
  log::get(log::kServerManager)
      .warn("manifest.json is larger than any manifest Hollowquill writes, so it was not read and the next backup "
            "holds every file",
            {{"file", manifest_path(server_dir).string()}});
}

}  // namespace

std::filesystem::path manifest_path(const std::filesystem::path& server_dir) {
  return backups_dir(server_dir) / kManifestName;
}

Manifest load_manifest(const std::filesystem::path& server_dir) {
  // A plugin can put anything in its place: it is read only as a plain file
  // (a link is not followed, a FIFO or device not opened) of at most
  // kLargestManifest bytes, and a larger one is not read at all.
  const auto folder = platform::open_folder_beneath(backups_dir(server_dir), {});
  if (!folder.ok()) return {};
  struct stat info {};
  if (::fstatat(folder.fd.get(), kManifestName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) > kLargestManifest) {
    warn_too_large(server_dir);
    return {};
  }
  auto read = platform::read_head_at(folder.fd.get(), kManifestName, kLargestManifest + 1);
  if (!read.ok()) return {};
  if (!read.whole() || read.bytes.size() > kLargestManifest) {
    warn_too_large(server_dir);
    return {};
  }
  return read_manifest_json(read.bytes).value_or(Manifest{});
}

core::Status save_manifest(const std::filesystem::path& server_dir, const Manifest& manifest) {
  std::error_code error;
  std::filesystem::create_directories(backups_dir(server_dir), error);
  if (error) return core::Error{os_error_text(error)};
  return replace_file(manifest_path(server_dir), write_manifest_json(manifest));
}

}  // namespace hq::server::backup
