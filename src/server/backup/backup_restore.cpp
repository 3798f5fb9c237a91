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

// The renames of the swap, in order, so that a swap that fails half-way can
// be undone in reverse.
class SwapJournal {
 public:
  explicit SwapJournal(fs::path server_dir) : server_dir_(std::move(server_dir)) {}

  // Where replaced files wait; empty until a file was replaced.
  const fs::path& holding() const { return holding_; }

  core::Status rename(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return fs_error(error);
    done_.push_back({from, to});
    return core::success();
  }

  core::Status move_aside(const fs::path& from, const fs::path& to) {
    auto renamed = rename_no_replace(from, to);
    if (!renamed) return renamed.error();
    if (!*renamed) return core::Error{"the folder " + to.string() + " already exists"};
    done_.push_back({from, to});
    return core::success();
  }

  // Replaces the file `to` by `from`, keeping the old file in the holding
  // folder until the swap is over.
  core::Status replace(const fs::path& from, const fs::path& to) {
    if (holding_.empty()) {
      auto made = make_staging_folder(server_dir_);
      if (!made) return made.error();
      holding_ = *made;
    }
    if (auto held = rename(to, holding_ / std::to_string(done_.size())); !held) return held;
    return rename(from, to);
  }

  // Puts back everything moved so far; false when some rename failed.
  bool roll_back() {
    bool complete = true;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      std::error_code error;
      fs::rename(it->to, it->from, error);
      complete = complete && !error;
    }
    done_.clear();
    return complete;
  }

 private:
  struct Move {
    fs::path from;
    fs::path to;
  };
  fs::path server_dir_;
  fs::path holding_;
  std::vector<Move> done_;
};

// Moves the staged tree `from` onto `to`: folders that exist on both sides are
// merged (a link in the way is refused), other files are replaced.
core::Status merge_into(const fs::path& from, const fs::path& to, SwapJournal& journal) {
  std::error_code error;
  const auto target = fs::symlink_status(to, error);
  if (!fs::exists(target)) return journal.rename(from, to);
  if (!fs::is_directory(fs::symlink_status(from, error))) {
    if (fs::is_directory(target)) return core::Error{os_error_text(EISDIR)};
    return journal.replace(from, to);
  }
  if (!is_real_directory(to)) return core::Error{std::string(kInvalidFilePath)};
  auto children = children_of(from);
  if (!children) return children.error();
  for (const auto& child : *children) {
    if (auto merged = merge_into(child, to / child.filename(), journal); !merged) return merged;
  }
  return core::success();
}

// Claims a pre-restore folder of its own: "pre-restore-{stamp}", or with
// "-2", "-3", ... after it when a restore in the same second took that name.
core::Result<fs::path> make_pre_restore_folder(const fs::path& server_dir) {
  const std::string name = "pre-restore-" + format_name_stamp(Clock::now());
  for (int attempt = 1;; ++attempt) {
    const fs::path path = server_dir / (attempt == 1 ? name : name + "-" + std::to_string(attempt));
    std::error_code error;
    if (fs::create_directory(path, error)) return path;
    if (error) return fs_error(error);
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
  // A world folder that is a link to a folder is restored into its target,
  // staged beside it on the target's own file system; the link stays.
  struct LinkedWorld {
    std::string name;
    fs::path target;
    fs::path staging;
  };
  std::vector<LinkedWorld> linked;
  auto discard_staging = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    for (const auto& world : linked) fs::remove_all(world.staging, ignored);
  };
  ExtractOptions options;
  for (const auto& name : world_folder_names(target.edition)) {
    const auto link_target = linked_folder_target(target.dir / name);
    if (!link_target) continue;
    auto beside = make_staging_folder(link_target->parent_path());
    if (!beside) {
      discard_staging();
      return beside.error();
    }
    linked.push_back(LinkedWorld{name, *link_target, *beside});
    options.redirects[name] = *beside;
  }
  for (const auto& archive : chain) {
    if (auto extracted = extract_zip(archive.path, *staging, options); !extracted) {
      discard_staging();
      return extracted.error();
    }
  }

  // Every archive applied: move the current world folders aside and the
  // restored tree in. A failure on the way puts everything back.
  auto aside = make_pre_restore_folder(target.dir);
  if (!aside) {
    discard_staging();
    return aside.error();
  }
  std::vector<fs::path> linked_aside;
  SwapJournal journal(target.dir);
  auto swap = [&]() -> core::Status {
    for (const auto& world : linked) {
      // What the target held stays beside it, in a pre-restore folder of its own.
      auto beside = make_pre_restore_folder(world.target.parent_path());
      if (!beside) return beside.error();
      linked_aside.push_back(*beside);
      if (auto moved = journal.move_aside(world.target, *beside / world.target.filename()); !moved) return moved;
      if (auto moved = journal.rename(world.staging, world.target); !moved) return moved;
    }
    for (const auto& name : world_folder_names(target.edition)) {
      const fs::path current = target.dir / name;
      std::error_code error;
      if (std::any_of(linked.begin(), linked.end(), [&](const LinkedWorld& world) { return world.name == name; })) {
        continue;
      }
      if (!fs::exists(fs::symlink_status(current, error))) continue;
      if (auto moved = journal.move_aside(current, *aside / name); !moved) return moved;
    }
    auto staged = children_of(*staging);
    if (!staged) return staged.error();
    for (const auto& child : *staged) {
      if (auto merged = merge_into(child, target.dir / child.filename(), journal); !merged) return merged;
    }
    return core::success();
  };
  auto swapped = swap();
  if (!swapped && !journal.roll_back()) {
    // Live files may now sit in the staging or holding folder: keep them.
    std::string kept = staging->string() + ", " + aside->string();
    for (const auto& world : linked) kept += ", " + world.staging.string();
    if (!journal.holding().empty()) kept += ", " + journal.holding().string();
    return core::Error{swapped.error().message + "; the restore could not be undone completely, the files are in " +
                       kept};
  }
  std::error_code ignored;
  if (!journal.holding().empty()) fs::remove_all(journal.holding(), ignored);
  discard_staging();
  if (!swapped) {
    fs::remove(*aside, ignored);
    for (const auto& folder : linked_aside) fs::remove(folder, ignored);
    return swapped.error();
  }
  return static_cast<std::uint64_t>(chain.size());
}

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       const ServerLock&) {
  const auto job = [&target, up_to] { return restore_backup_now(target, up_to); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
