#include "server/backup/backup_restore.hpp"

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/zip_extract.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

core::Error fs_error(const std::error_code& error) { return core::Error{os_error_text(error)}; }

// A fresh, uniquely named folder inside the server folder.
core::Result<fs::path> make_staging_folder(const fs::path& server_dir) {
  std::string pattern = (server_dir / ".restore-staging-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::Error{os_error_text(errno)};
  return fs::path(pattern);
}

bool is_real_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entries of a folder, read before any of them moves.
core::Result<std::vector<fs::path>> children_of(const fs::path& dir) {
  std::vector<fs::path> children;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path());
  }
  if (error) return fs_error(error);
  return children;
}

// Moves the staged tree `from` onto `to`: folders that exist on both sides are
// merged (a link in the way is refused), everything else is renamed over.
core::Status merge_into(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(from, error))) {
    fs::rename(from, to, error);
    return error ? core::Status{fs_error(error)} : core::success();
  }
  if (!fs::exists(fs::symlink_status(to, error))) {
    fs::rename(from, to, error);
    return error ? core::Status{fs_error(error)} : core::success();
  }
  if (!is_real_directory(to)) return core::Error{std::string(kInvalidFilePath)};
  auto children = children_of(from);
  if (!children) return children.error();
  for (const auto& child : *children) {
    if (auto merged = merge_into(child, to / child.filename()); !merged) return merged;
  }
  return core::success();
}

struct MovedAside {
  fs::path original;
  fs::path aside;
};

void move_back(const std::vector<MovedAside>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ignored;
    fs::rename(it->aside, it->original, ignored);
  }
}

}  // namespace

std::vector<BackupEntry> restore_chain(const std::vector<BackupEntry>& listing, std::optional<TimePoint> up_to) {
  auto is_base = [](const BackupEntry& e) { return e.kind == BackupKind::base; };
  auto base = std::find_if(listing.begin(), listing.end(), is_base);
  if (base == listing.end()) return {};
  for (auto it = base; it != listing.end() && (!up_to || it->taken_at <= *up_to); ++it) {
    if (is_base(*it)) base = it;
  }
  std::vector<BackupEntry> chain{*base};
  for (auto it = std::next(base); it != listing.end(); ++it) {
    if (up_to && it->taken_at > *up_to) break;
    if (!is_base(*it)) chain.push_back(*it);
  }
  return chain;
}

core::Result<std::uint64_t> restore_backup_now(const BackupTarget& target, std::optional<TimePoint> up_to) {
  auto listing = list_backups(target.dir);
  if (!listing) return listing.error();
  const auto chain = restore_chain(*listing, up_to);
  if (chain.empty()) return core::Error{std::string(kNoBaseBackup)};

  auto staging = make_staging_folder(target.dir);
  if (!staging) return staging.error();
  auto discard_staging = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };
  for (const auto& archive : chain) {
    if (auto extracted = extract_zip(archive.path, *staging); !extracted) {
      discard_staging();
      return extracted.error();
    }
  }

  // Every archive applied: move the current world folders aside...
  std::error_code error;
  const fs::path aside = target.dir / ("pre-restore-" + format_name_stamp(Clock::now()));
  fs::create_directories(aside, error);
  if (error) {
    discard_staging();
    return fs_error(error);
  }
  std::vector<MovedAside> moved;
  for (const auto& name : world_folder_names(target.edition)) {
    const fs::path current = target.dir / name;
    if (!fs::exists(fs::symlink_status(current, error))) continue;
    auto renamed = rename_no_replace(current, aside / name);
    if (!renamed || !*renamed) {
      move_back(moved);
      discard_staging();
      if (!renamed) return renamed.error();
      return core::Error{"the folder " + (aside / name).string() + " already exists"};
    }
    moved.push_back({current, aside / name});
  }

  // ...and the restored tree in.
  auto staged = children_of(*staging);
  for (const auto& child : staged ? *staged : std::vector<fs::path>{}) {
    if (auto merged = merge_into(child, target.dir / child.filename()); !merged) {
      discard_staging();
      return merged.error();
    }
  }
  discard_staging();
  if (!staged) return staged.error();
  return static_cast<std::uint64_t>(chain.size());
}

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       const ServerLock&) {
  const auto job = [&target, up_to] { return restore_backup_now(target, up_to); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
