#include "server/backup/manifest_store.hpp"

#include "server/backup/file_io.hpp"
#include "server/backup/manifest_json.hpp"

namespace hq::server::backup {

std::filesystem::path manifest_path(const std::filesystem::path& server_dir) {
  return backups_dir(server_dir) / "manifest.json";
}

Manifest load_manifest(const std::filesystem::path& server_dir) {
  auto text = read_whole_file(manifest_path(server_dir));
  if (!text) return {};
  return read_manifest_json(*text).value_or(Manifest{});
}

core::Status save_manifest(const std::filesystem::path& server_dir, const Manifest& manifest) {
  std::error_code error;
  std::filesystem::create_directories(backups_dir(server_dir), error);
  if (error) return core::Error{os_error_text(error)};
  return replace_file(manifest_path(server_dir), write_manifest_json(manifest));
}

}  // namespace hq::server::backup
