#include "server/files/world_archive.hpp"

#include "core/http/os_error.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/files/folder_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLongestComment = 0xFFFF;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

// Only the world folders and the player lists an export writes.
backup::EntryFilter world_entries_only(backup::BackupEdition edition) {
  return [edition](const std::vector<std::string>& parts, bool folder) -> core::Status {
    const bool in_world = contains(backup::world_folder_names(edition), parts.front()) && (folder || parts.size() > 1);
    const bool player_list = parts.size() == 1 && !folder && contains(backup::player_file_names(edition), parts[0]);
    if (in_world || player_list) return core::success();
    return core::Error("the archive holds " + joined(parts) +
                       ", which is not part of a world (only world folders and player lists are imported)");
  };
}

core::Result<fs::path> make_folder(const fs::path& dir, std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::os_error(errno);
  return fs::path(pattern);
}

bool exists_here(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Removes a folder of our own inside `dir` (staging, or what was set aside).
void discard(const fs::path& dir, const fs::path& folder) {
  platform::UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)remove_entry_at(parent.get(), folder.filename().string());
}

// The staged entries take the place of the world folders and of the player
// lists they replace; what stood there goes into `aside`. The renames are
// journaled: a failure undoes them at once, a kill at the next start.
core::Status swap_in(const fs::path& server_dir, const fs::path& staging, const fs::path& aside,
                     backup::BackupEdition edition) {
  backup::SwapPlan plan;
  auto move = [&](const fs::path& from, const fs::path& to) {
    plan.renames.push_back({from.lexically_relative(server_dir), to.lexically_relative(server_dir)});
  };
  const auto& world_names = backup::world_folder_names(edition);
  for (const auto& name : world_names) {
    if (exists_here(server_dir / name)) move(server_dir / name, aside / name);
  }
  std::vector<std::string> staged;
  for (const auto& name : world_names) staged.push_back(name);
  for (const auto& name : backup::player_file_names(edition)) staged.push_back(name);
  for (const auto& name : staged) {
    if (!exists_here(staging / name)) continue;
    const bool world = contains(world_names, name);  // already moved aside
    if (!world && exists_here(server_dir / name)) move(server_dir / name, aside / name);
    move(staging / name, server_dir / name);
  }
  return backup::run_swap(server_dir, plan);
}

}  // namespace

core::Result<WorldExport> write_world_export(const fs::path& server_dir, backup::BackupEdition edition,
                                             backup::TimePoint started) {
  const auto sources = backup::backup_sources(server_dir, edition);
  std::vector<std::string> names;
  for (auto& file : backup::walk_files(sources, server_dir)) {
    if (file.relative.empty() || file.relative.starts_with("../")) continue;
    names.push_back(std::move(file.relative));
  }
  const fs::path archive = server_dir / (temporary_name(".world-export-") + ".zip");
  backup::ZipWriteOptions options;
  options.modified = started;
  auto written = backup::write_zip(archive, server_dir, names, options);
  if (!written) return written.error();
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
  ::unlink(archive.c_str());
  if (!fd) return core::os_error(open_error);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  return WorldExport{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

core::Status check_zip_end(const fs::path& archive) {
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < kEndRecordSize) return core::Error("invalid Zip archive: Invalid zip header");
  const std::uint64_t tail = std::min<std::uint64_t>(size, kEndRecordSize + kLongestComment);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(size - tail));
  if (got != static_cast<ssize_t>(bytes.size())) return core::os_error(got < 0 ? errno : EIO);
  if (bytes.rfind(std::string_view("PK\x05\x06", 4)) == std::string::npos) {
    return core::Error("invalid Zip archive: Could not find central directory end");
  }
  return core::success();
}

core::Status import_world_archive(const fs::path& server_dir, backup::BackupEdition edition, const fs::path& archive) {
  if (auto ended = check_zip_end(archive); !ended) return ended;
  auto staging = make_folder(server_dir, ".world-import-");
  if (!staging) return staging.error();
  if (auto extracted = backup::extract_zip(archive, *staging, world_entries_only(edition)); !extracted) {
    discard(server_dir, *staging);
    return extracted;
  }
  auto aside = make_folder(server_dir, ".world-previous-");
  if (!aside) {
    discard(server_dir, *staging);
    return aside.error();
  }
  const bool cut_off_before = exists_here(server_dir / backup::kSwapJournalName);
  auto swapped = swap_in(server_dir, *staging, *aside, edition);
  if (!swapped && !cut_off_before && exists_here(server_dir / backup::kSwapJournalName)) {
    // Half of the swap could not be put back: the journal names what is in
    // the two folders, and the next start puts it back.
    return core::Error(swapped.error().message +
                       "; the import could not be undone completely and is undone at the next start of Hollowquill");
  }
  discard(server_dir, *staging);
  discard(server_dir, *aside);
  return swapped;
}

core::Status delete_world_folders(const fs::path& server_dir, backup::BackupEdition edition) {
  platform::UniqueFd dir(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? core::success() : core::Status(core::os_error(errno));
  for (const auto& name : backup::world_folder_names(edition)) {
    if (entry_kind_at(dir.get(), name) == EntryKind::missing) continue;
    if (auto removed = remove_entry_at(dir.get(), name); !removed) return removed;
  }
  return core::success();
}

std::string world_download_name(std::string_view server_name) {
  std::string name(server_name);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + "-world.zip";
}

}  // namespace hq::server::files
