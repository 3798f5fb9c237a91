#include "server/mod_resolver/exports.hpp"

#include "core/codec/uuid.hpp"
#include "core/codec/write.hpp"
#include "core/http/os_error.hpp"
#include "core/log.hpp"
#include "core/reserved_names.hpp"
#include "platform/name_rule.hpp"
#include "platform/tree_removal.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/provisioning/loader_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace hq::server::mod_resolver {
namespace {

namespace fs = std::filesystem;

// A working folder of the program's own form in the server folder, removed
// with its content when the export ends (a start after a kill sweeps it). It
// is made only while the server folder's disk keeps its floors for it and a
// file beside the archive (which keeps them itself); a full disk answers with
// `floors`.
class WorkFolder {
 public:
  static core::Result<WorkFolder> make(const fs::path& server_dir, const core::disk::FloorSentences& floors) {
    if (const auto room = core::disk::room_of(server_dir)) {
      if (auto kept = core::disk::refusal(core::disk::shortage(*room, 0, 2), floors); !kept) {
        return std::move(kept).error();
      }
    }
    auto made = core::reserved::make_folder(server_dir, core::reserved::kind::kExport);
    if (!made) return core::disk::failure(std::move(made).error(), floors);
    return WorkFolder(std::move(*made));
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (!path_.empty()) (void)platform::remove_within_its_mount(path_);
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The archive keeps the disk's floors on the server folder's file system.
core::disk::FloorSentences floor_sentences(std::string_view export_name) {
  return core::disk::FloorSentences{
      "not enough free disk space to build the " + std::string(export_name) + " export",
      "too few free file entries (inodes) left on the disk to build the " + std::string(export_name) + " export"};
}

backup::ZipWriteOptions archive_options(std::string_view export_name) {
  backup::ZipWriteOptions options;
  options.level = 9;
  options.threads = 2;
  options.modified = backup::Clock::now();
  options.floors = floor_sentences(export_name);
  return options;
}

// Writes the archive into the work folder and opens it; the folder goes
// when the call returns, the open file stays with the descriptor.
core::Result<ExportedArchive> write_archive(const WorkFolder& work, const std::vector<backup::ZipSource>& sources,
                                            std::string_view export_name) {
  const fs::path archive = work.path() / "export.zip";
  auto written = backup::write_zip(archive, sources, archive_options(export_name));
  if (!written) return std::move(written).error();
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  return ExportedArchive{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// A full disk answers with `floors`.
core::Status write_text(const fs::path& path, const std::string& text, const core::disk::FloorSentences& floors) {
  platform::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return core::disk::failure(errno, floors);
  int error_number = 0;
  if (auto written = backup::write_all(out.get(), text.data(), text.size(), &error_number); !written) {
    return core::disk::failure(error_number, floors);
  }
  if (::close(out.release()) != 0) return core::disk::failure(errno, floors);
  return core::success();
}

struct ModFile {
  std::string name;    // as text
  std::string native;  // as the folder holds it
  std::uint64_t size = 0;
  std::optional<std::string> digest;  // none when the file could not be read
};

// The mods folder (a link to one followed), or "No mods installed to export"
// when there is none.
core::Result<ContentFolder> open_mods(const ServerInstance& server, const std::string& folder_name) {
  auto folder = ContentFolder::open(server.dir, folder_name, false);
  if (!folder) return core::Error(std::string(kNoModsToExport));
  return folder;
}

// Enabled content files that are regular files (a link is neither listed
// nor carried).
core::Result<std::vector<ModFile>> enabled_mod_files(const ContentFolder& folder) {
  auto entries = folder.list();
  if (!entries) return core::Error(std::string(kNoModsToExport));
  std::vector<ModFile> files;
  for (const auto& entry : *entries) {
    if (!entry.is_regular || is_disabled_name(entry.name) || !is_content_name(entry.name)) continue;
    files.push_back(ModFile{entry.name, entry.native, entry.size, folder.sha1(entry.native)});
  }
  if (files.empty()) return core::Error(std::string(kNoModsToExport));
  return files;
}

const log::Logger& logger() { return log::get(log::kServerManager); }

// Whether a file from disk may go into an archive under its own name. A name
// other systems would read as a path ("..\evil.jar" is one to a player's
// unzip tool) or that does not show as it is stays out, logged.
bool carried_under_its_name(std::string_view native, std::string_view export_name) {
  if (is_bare_file_name(native)) return true;
  logger().warn("a content file whose name is not a plain file name is left out of the export",
                {{"export", export_name}, {"name", platform::shown_name(native)}});
  return false;
}

// Files of content folders, opened by descriptor for the archive writer,
// which reads each through its descriptor's own entry in /proc/self/fd: what
// it reads is the file that was opened, never a link put in its place.
class OpenedSources {
 public:
  // Adds `native` of `folder` as the entry `entry_name`; a file that cannot
  // be opened as a regular file (a link among them) is left out.
  void add(const ContentFolder& folder, const std::string& native, std::string entry_name) {
    auto file = folder.open_file(native);
    if (!file) return;
    sources_.push_back(backup::ZipSource{std::move(entry_name), "/proc/self/fd/" + std::to_string(file->get())});
    files_.push_back(std::move(*file));
  }
  const std::vector<backup::ZipSource>& sources() const noexcept { return sources_; }

 private:
  std::vector<platform::UniqueFd> files_;
  std::vector<backup::ZipSource> sources_;
};

}  // namespace

std::optional<std::string> mrpack_loader_key(Loader loader) {
  switch (loader) {
    case Loader::fabric: return "fabric-loader";
    case Loader::forge: return "forge";
    case Loader::vanilla:
    case Loader::paper: break;
  }
  return std::nullopt;
}

std::string mrpack_side(std::string_view side) {
  if (side == "required" || side == "optional" || side == "unsupported") return std::string(side);
  return "optional";
}

core::Task<core::Result<ExportedArchive>> export_mrpack(const modrinth::ModrinthClient& client,
                                                        ServerInstance server) {
  const std::string folder_name = mods_folder(server.config.loader);
  auto open = [&server, &folder_name] { return open_mods(server, folder_name); };
  auto opened = co_await core::spawn_blocking(open);
  if (!opened) co_return std::move(opened).error();
  const ContentFolder folder = std::move(opened).value();
  auto walk = [&folder] { return enabled_mod_files(folder); };
  auto files = co_await core::spawn_blocking(walk);
  if (!files) co_return std::move(files).error();

  std::vector<std::string> digests;
  for (const auto& file : *files) {
    if (file.digest) digests.push_back(*file.digest);
  }
  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return std::move(versions).error();
  std::set<std::string> project_ids;
  for (const auto& [digest, version] : *versions) project_ids.insert(version.project_id);
  std::vector<std::string> ids(project_ids.begin(), project_ids.end());
  auto fetched = co_await client.get_projects(std::move(ids));
  std::unordered_map<std::string, modrinth::ProjectDetail> projects;
  if (fetched) {
    for (auto& project : *fetched) projects.emplace(project.id, std::move(project));
  }

  MrpackIndex index;
  index.game = "minecraft";
  index.version_id = codec::Uuid::random().to_string();
  index.name = server.config.name + " Mod Pack";
  index.dependencies.emplace("minecraft", server.config.version);
  if (const auto key = mrpack_loader_key(server.config.loader)) {
    auto detect = [&server] {
      return download::installed_loader_version(server.dir, server.config.loader, server.config.version);
    };
    if (auto version = co_await core::spawn_blocking(detect)) index.dependencies.emplace(*key, std::move(*version));
  }

  std::vector<const ModFile*> overrides;
  for (const auto& file : *files) {
    if (!file.digest) continue;  // unreadable: neither listed nor carried
    const auto version = versions->find(*file.digest);
    const modrinth::VersionFile* chosen = version == versions->end() ? nullptr : chosen_file(version->second);
    if (chosen && chosen->hashes.sha1 && chosen->hashes.sha512 && is_bare_file_name(chosen->filename)) {
      MrpackFile entry;
      entry.path = folder_name + "/" + chosen->filename;
      entry.hashes = MrpackHashes{*chosen->hashes.sha1, *chosen->hashes.sha512};
      const auto project = projects.find(version->second.project_id);
      entry.env = project == projects.end()
                      ? MrpackEnv{mrpack_side({}), mrpack_side({})}
                      : MrpackEnv{mrpack_side(project->second.client_side), mrpack_side(project->second.server_side)};
      entry.downloads = {chosen->url};
      entry.file_size = file.size;
      index.files.push_back(std::move(entry));
    } else {
      overrides.push_back(&file);
    }
  }

  const std::string index_text = codec::write_pretty(index);
  auto build = [&index_text, &overrides, &folder, &folder_name, &server]() -> core::Result<ExportedArchive> {
    const auto floors = floor_sentences("mod pack");
    auto work = WorkFolder::make(server.dir, floors);
    if (!work) return std::move(work).error();
    const fs::path index_file = work->path() / "modrinth.index.json";
    if (auto written = write_text(index_file, index_text, floors); !written) return std::move(written).error();
    OpenedSources carried;
    for (const ModFile* file : overrides) {
      if (!carried_under_its_name(file->native, "mod pack")) continue;
      carried.add(folder, file->native, "overrides/" + folder_name + "/" + file->name);
    }
    std::vector<backup::ZipSource> sources{backup::ZipSource{"modrinth.index.json", index_file}};
    sources.insert(sources.end(), carried.sources().begin(), carried.sources().end());
    return write_archive(*work, sources, "mod pack");
  };
  co_return co_await core::spawn_blocking(build);
}

std::vector<ContentEntry> client_required(const std::vector<ContentEntry>& entries) {
  std::vector<ContentEntry> kept;
  for (const auto& entry : entries) {
    if (!entry.disabled && entry.client_side == "required") kept.push_back(entry);
  }
  return kept;
}

core::Task<core::Result<ExportedArchive>> export_client_mods(const modrinth::ModrinthClient& client,
                                                             ServerInstance server) {
  const auto listing = co_await scan_installed_content(server, client);
  const auto kept = client_required(listing);
  if (kept.empty()) co_return core::Error(std::string(kNoClientMods));

  auto build = [&kept, &server]() -> core::Result<ExportedArchive> {
    struct Listed {
      ContentFolder folder;
      // The names as the folder holds them, by the text the listing shows:
      // a name that is not UTF-8 shows as a text another file may hold.
      std::multimap<std::string, std::string> natives;
    };
    std::map<std::string, Listed> folders;
    OpenedSources carried;
    std::set<std::string> names;
    for (const auto& entry : kept) {
      // Entries sit at the archive's root, where players unpack them into
      // their own mods folder: of two files with one name, the first.
      if (!carried_under_its_name(entry.filename, "client mods")) continue;
      if (!names.insert(entry.filename).second) continue;
      auto at = folders.find(entry.content_dir);
      if (at == folders.end()) {
        auto folder = ContentFolder::open(server.dir, entry.content_dir, false);
        if (!folder) continue;
        std::multimap<std::string, std::string> natives;
        if (auto listed = folder->list()) {
          for (auto& found : *listed) natives.emplace(std::move(found.name), std::move(found.native));
        }
        at = folders.emplace(entry.content_dir, Listed{std::move(*folder), std::move(natives)}).first;
      }
      // Every file listed under this text: one whose name is not a plain
      // file name keeps the entry out, and no other file goes in its place.
      bool plain = true;
      const auto [first, last] = at->second.natives.equal_range(entry.filename);
      for (auto it = first; it != last; ++it) plain = carried_under_its_name(it->second, "client mods") && plain;
      if (!plain) continue;
      carried.add(at->second.folder, entry.filename, entry.filename);
    }
    const std::vector<backup::ZipSource>& sources = carried.sources();
    auto work = WorkFolder::make(server.dir, floor_sentences("client mods"));
    if (!work) return std::move(work).error();
    return write_archive(*work, sources, "client mods");
  };
  co_return co_await core::spawn_blocking(build);
}

namespace {
std::string with_underscores(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}
}  // namespace

std::string mrpack_download_name(std::string_view server_name) { return with_underscores(server_name) + ".mrpack"; }
std::string client_mods_download_name(std::string_view server_name) {
  return with_underscores(server_name) + "-client_mods.zip";
}

}  // namespace hq::server::mod_resolver
