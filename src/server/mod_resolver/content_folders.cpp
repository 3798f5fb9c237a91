#include "server/mod_resolver/content_folders.hpp"

#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"
#include "platform/utf8.hpp"

#include <system_error>

namespace hq::server::mod_resolver {

namespace fs = std::filesystem;

std::vector<std::string> content_dirs(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return {"datapacks", "resourcepacks"};
    case Loader::paper: return {"plugins", "datapacks", "resourcepacks"};
    case Loader::fabric:
    case Loader::forge: break;
  }
  return {"mods", "resourcepacks", "shaderpacks"};
}

std::string mods_folder(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return "datapacks";
    case Loader::paper: return "plugins";
    case Loader::fabric:
    case Loader::forge: break;
  }
  return "mods";
}

std::optional<std::string> modrinth_loader(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return std::nullopt;
    case Loader::paper: return "paper";
    case Loader::fabric: return "fabric";
    case Loader::forge: return "forge";
  }
  return std::nullopt;
}

std::string install_folder(std::string_view project_type) {
  if (project_type == "resourcepack") return "resourcepacks";
  if (project_type == "datapack") return "datapacks";
  if (project_type == "plugin") return "plugins";
  if (project_type == "shader") return "shaderpacks";
  return "mods";
}

bool is_disabled_name(std::string_view name) noexcept { return name.ends_with(kDisabledSuffix); }

bool is_content_name(std::string_view name) noexcept {
  if (is_disabled_name(name)) name.remove_suffix(kDisabledSuffix.size());
  return name.ends_with(".jar") || name.ends_with(".zip");
}

std::string_view extension(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_bare_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

const modrinth::VersionFile* chosen_file(const modrinth::ProjectVersion& version) noexcept {
  for (const auto& file : version.files) {
    if (file.primary) return &file;
  }
  return version.files.empty() ? nullptr : &version.files.front();
}

core::Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return core::os_error(ec);
  std::vector<FolderEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code stat_ec;
    const auto status = fs::symlink_status(path, stat_ec);
    if (stat_ec) continue;
    FolderEntry entry;
    entry.name = platform::utf8_lossy(path.filename().native());
    entry.path = path;
    entry.is_directory = fs::is_directory(status);
    if (!entry.is_directory) {
      const auto size = fs::file_size(path, stat_ec);
      entry.size = stat_ec ? 0 : size;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool entry_exists(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<std::string> file_sha1(const fs::path& file) {
  // Only regular files: a FIFO named like a mod would hang the read.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto digest = core::file_digest_hex(core::DigestAlgorithm::sha1, file);
  if (!digest) return std::nullopt;
  return std::move(digest).value();
}

}  // namespace hq::server::mod_resolver
