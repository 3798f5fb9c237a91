#include "server/backup/backup_restore.hpp"

#include "core/reserved_names.hpp"
#include "platform/name_rule.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/backup/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

core::Error fs_error(const std::error_code& error) { return core::Error{os_error_text(error)}; }

// A fresh, uniquely named folder inside the server folder.
core::Result<fs::path> make_staging_folder(const fs::path& server_dir) {
  return core::reserved::make_folder(server_dir, core::reserved::kind::kRestoreStaging);
}

// An archive of nothing but its end record: the emergency archive of a crash
// that found the world as the archives before it left it.
bool holds_no_entries(const fs::path& archive) {
  constexpr std::size_t kEndRecordSize = 22;
  std::error_code error;
  if (fs::file_size(archive, error) != kEndRecordSize || error) return false;
  const auto bytes = read_whole_file(archive);
  return bytes && bytes->starts_with(std::string_view("PK\x05\x06", 4));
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

// The renames that put the restored tree in place, planned in full before
// the first one is made so that a swap cut off half-way can be undone.
class SwapPlanner {
 public:
  SwapPlanner(fs::path server_dir, std::vector<fs::path> vacated)
      : server_dir_(std::move(server_dir)), vacated_(std::move(vacated)) {}

  // Where replaced files wait; empty until a file is replaced.
  const fs::path& holding() const { return holding_; }
  SwapPlan& plan() { return plan_; }

  void move(const fs::path& from, const fs::path& to) {
    plan_.renames.push_back({from.lexically_relative(server_dir_), to.lexically_relative(server_dir_)});
  }

  // Moves the staged tree `from` onto `to`: folders that exist on both sides
  // are merged (a link in the way is refused), other files are replaced, the
  // old file waiting in the holding folder until the swap is over.
  core::Status merge_into(const fs::path& from, const fs::path& to) {
    std::error_code error;
    const auto target = fs::symlink_status(to, error);
    if (!fs::exists(target) || is_vacated(to)) {
      move(from, to);
      return core::success();
    }
    if (!fs::is_directory(fs::symlink_status(from, error))) {
      if (fs::is_directory(target)) return core::Error{os_error_text(EISDIR)};
      if (holding_.empty()) {
        auto made = core::reserved::make_folder(server_dir_, core::reserved::kind::kRestoreHolding);
        if (!made) return made.error();
        holding_ = *made;
      }
      move(to, holding_ / std::to_string(plan_.renames.size()));
      move(from, to);
      return core::success();
    }
    if (!is_real_directory(to)) return core::Error{std::string(kInvalidFilePath)};
    auto children = children_of(from);
    if (!children) return children.error();
    for (const auto& child : *children) {
      if (auto merged = merge_into(child, to / child.filename()); !merged) return merged;
    }
    return core::success();
  }

 private:
  bool is_vacated(const fs::path& path) const {
    return std::find(vacated_.begin(), vacated_.end(), path) != vacated_.end();
  }

  fs::path server_dir_;
  std::vector<fs::path> vacated_;  // moved aside by earlier steps of the plan
  fs::path holding_;
  SwapPlan plan_;
};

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

// Names of the form the program keeps for its own working files never come
// back from an archive: a backup never holds one, an archive put there by
// hand may.
core::Status without_reserved_names(const std::vector<std::string>& parts, bool) {
  for (const auto& part : parts) {
    if (!core::reserved::is_reserved(part)) continue;
    std::string name;
    for (const auto& each : parts) name += (name.empty() ? "" : "/") + each;
    return core::Error{"the backup archive holds " + platform::shown_name(name) +
                       ", whose name has the form Hollowquill keeps for its own working files, so it cannot be "
                       "restored"};
  }
  return core::success();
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
  options.filter = without_reserved_names;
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
    if (holds_no_entries(archive.path)) continue;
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
  auto is_linked = [&](const std::string& name) {
    return std::any_of(linked.begin(), linked.end(), [&](const LinkedWorld& world) { return world.name == name; });
  };
  std::vector<fs::path> moved_aside;
  for (const auto& name : world_folder_names(target.edition)) {
    std::error_code error;
    if (!is_linked(name) && fs::exists(fs::symlink_status(target.dir / name, error))) {
      moved_aside.push_back(target.dir / name);
    }
  }
  SwapPlanner planner(target.dir, moved_aside);
  for (const auto& current : moved_aside) planner.move(current, *aside / current.filename());
  auto planned = [&]() -> core::Status {
    auto staged = children_of(*staging);
    if (!staged) return staged.error();
    for (const auto& child : *staged) {
      if (auto merged = planner.merge_into(child, target.dir / child.filename()); !merged) return merged;
    }
    return core::success();
  }();
  planner.plan().own_folders.push_back(aside->lexically_relative(target.dir));
  std::error_code ignored;
  std::vector<fs::path> linked_aside;
  auto drop_linked_aside = [&] {
    for (const auto& folder : linked_aside) fs::remove(folder, ignored);
  };
  if (!planned) {
    if (!planner.holding().empty()) fs::remove_all(planner.holding(), ignored);
    fs::remove(*aside, ignored);
    discard_staging();
    return planned.error();
  }

  // A linked world's target lies outside the server folder and its journal:
  // its two renames are undone at once when anything after them fails.
  std::vector<std::pair<fs::path, fs::path>> linked_done;
  auto undo_linked = [&] {
    for (auto it = linked_done.rbegin(); it != linked_done.rend(); ++it) {
      ::renameat2(AT_FDCWD, it->second.c_str(), AT_FDCWD, it->first.c_str(), RENAME_NOREPLACE);
    }
  };
  auto rename_linked = [&](const fs::path& from, const fs::path& to) -> core::Status {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return core::Error{os_error_text(errno)};
    }
    linked_done.emplace_back(from, to);
    return core::success();
  };
  auto linked_swap = [&]() -> core::Status {
    for (const auto& world : linked) {
      // What the target held stays beside it, in a pre-restore folder of its own.
      auto beside = make_pre_restore_folder(world.target.parent_path());
      if (!beside) return beside.error();
      linked_aside.push_back(*beside);
      if (auto moved = rename_linked(world.target, *beside / world.target.filename()); !moved) return moved;
      if (auto moved = rename_linked(world.staging, world.target); !moved) return moved;
    }
    return core::success();
  }();
  if (!linked_swap) {
    undo_linked();
    drop_linked_aside();
    if (!planner.holding().empty()) fs::remove_all(planner.holding(), ignored);
    fs::remove(*aside, ignored);
    discard_staging();
    return linked_swap.error();
  }

  // Written down before the first rename: a kill half-way is undone at the
  // next start, and a failure here is undone at once.
  const fs::path journal = target.dir / kSwapJournalName;
  const bool cut_off_before = fs::exists(fs::symlink_status(journal, ignored));
  auto swapped = run_swap(target.dir, planner.plan());
  if (!swapped && !cut_off_before && fs::exists(fs::symlink_status(journal, ignored))) {
    undo_linked();
    return core::Error{swapped.error().message + "; the restore could not be undone completely and is undone at "
                       "the next start of Hollowquill"};
  }
  if (!swapped) {
    undo_linked();
    drop_linked_aside();
  }
  if (!planner.holding().empty()) fs::remove_all(planner.holding(), ignored);
  discard_staging();
  if (!swapped) return swapped.error();
  return static_cast<std::uint64_t>(chain.size());
}

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       const ServerLock&) {
  const auto job = [&target, up_to] { return restore_backup_now(target, up_to); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
