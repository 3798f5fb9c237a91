#include "server/backup/backup_restore.hpp"

#include "core/log.hpp"
#include "core/reserved_names.hpp"
#include "platform/name_rule.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/kept_lists.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/backup/world_mounts.hpp"
#include "server/backup/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

core::Error fs_error(const std::error_code& error) { return core::Error{os_error_text(error)}; }

// A fresh, uniquely named folder inside the server folder.
core::Result<fs::path> make_staging_folder(const fs::path& server_dir) {
  return core::reserved::make_folder(server_dir, core::reserved::kind::kRestoreStaging);
}

// Refuses a point whose list names a file that no archive of its chain holds
// (a delta of the chain moved away, a base put there by hand): restored, it
// would lack that file. A name the list marks unreadable needs no file.
core::Status check_chain_holds(ChainReader& reader, const std::vector<std::size_t>& chain, const FileList& list) {
  const auto held = reader.held_by(chain).names;
  const bool whole = list.every_file([&](std::string_view name) {
    return std::binary_search(held.begin(), held.end(), name) || list.names_unreadable(name);
  });
  if (whole) return core::success();
  return core::Error{chain_broken_text(reader.listing()[chain.back()].taken_at)};
}

// Removes from the staged world folders (a linked world's staged beside its
// target, by `redirects`) what the chosen point's list says was gone by then.
// A world folder this leaves empty goes too; a linked world's staging folder
// stays, as it takes the target's place.
core::Status prune_staging(const fs::path& staging, const std::map<std::string, fs::path>& redirects,
                           const FileList& list, BackupEdition edition) {
  FileDescriptor top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return core::Error{os_error_text(errno)};
  for (const auto& name : world_folder_names(edition)) {
    if (list.names_unreadable(name)) continue;
    const auto redirect = redirects.find(name);
    const bool linked = redirect != redirects.end();
    FileDescriptor folder(linked ? ::open(redirect->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      if (!linked && errno == ENOENT) continue;  // no archive of the chain holds it
      return core::Error{os_error_text(errno)};
    }
    auto emptied = prune_to_file_list(folder.get(), name + "/", list);
    if (!emptied) return emptied.error();
    folder.reset();
    if (*emptied && !linked) {
      if (auto removed = remove_tree_at(top.get(), name); !removed) return removed;
    }
  }
  return core::success();
}

// A player list the game keeps whose copy in the point is not one whole
// list (an archive of an earlier version may hold one caught half-written)
// is not put in place: the server's current file stays.
core::Status keep_current_for_broken_lists(const fs::path& staging, const fs::path& server_dir,
                                          BackupEdition edition) {
  for (const auto& name : kept_list_names(edition)) {
    const fs::path copy = staging / name;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(copy, error)) || too_large_to_read_whole(copy)) continue;
    const auto bytes = read_list_file(copy);
    if (bytes && is_whole_list(*bytes)) continue;
    if (!fs::remove(copy, error) && error) return fs_error(error);
    log::get(log::kServerManager)
        .warn("the backup's copy of a player list is not a whole list; the server's current file is kept",
              {{"dir", server_dir.string()}, {"file", name}});
  }
  return core::success();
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

// Claims a pre-restore folder of its own in `dir`: "pre-restore-{stamp}", or
// with "-2", "-3", ... after it when a restore in the same second took that
// name. The folder is in the journal before it is made (as a path relative to
// the server folder when `dir` is the server folder), so a kill cannot leave
// it empty.
core::Result<fs::path> make_pre_restore_folder(WorkJournal::Work& work, const fs::path& dir, bool in_server_dir) {
  const std::string name = "pre-restore-" + format_name_stamp(Clock::now());
  for (int attempt = 1;; ++attempt) {
    const std::string claimed = attempt == 1 ? name : name + "-" + std::to_string(attempt);
    const fs::path path = dir / claimed;
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) continue;
    const fs::path recorded = in_server_dir ? fs::path(claimed) : path;
    if (auto written = work.record_folder(recorded); !written) return written.error();
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    const int failure = errno;
    if (failure != EEXIST) return core::Error{os_error_text(failure)};
  }
}

// Only what backups carry is restored: world folders and player lists, and
// never a name of the form the program keeps for its own working files (a
// backup never holds one, an archive put there by hand may).
EntryFilter restorable_entries(BackupEdition edition) {
  return [edition](const std::vector<std::string>& parts, bool folder) -> core::Status {
    std::string name;
    for (const auto& part : parts) name += (name.empty() ? "" : "/") + part;
    for (const auto& part : parts) {
      if (!core::reserved::is_reserved(part)) continue;
      return core::Error{"the backup archive holds " + platform::shown_name(name) +
                         ", whose name has the form Hollowquill keeps for its own working files, so it cannot be "
                         "restored"};
    }
    if (is_world_entry(parts, folder, edition)) return core::success();
    return core::Error{"the backup archive holds " + platform::shown_name(name) +
                       ", which is not part of a world (only world folders and player lists are restored)"};
  };
}

}  // namespace

core::Result<std::uint64_t> restore_backup_now(const BackupTarget& target, std::optional<TimePoint> up_to,
                                              WorkJournal& journal) {
  auto listing = list_backups(target.dir);
  if (!listing) return listing.error();
  // The point is the newest archive up to `up_to`; without a base at or
  // before it there is nothing to restore.
  const auto by_time = restore_chain(*listing, up_to);
  if (!by_time) return by_time.error();
  const auto point = static_cast<std::size_t>(
      std::find(listing->begin(), listing->end(), by_time->back()) - listing->begin());
  if (auto may = swap_may_begin(journal); !may) return may.error();
  if (auto mounted = refuse_mounts_inside_world(target.dir, target.edition, true); !mounted) return mounted.error();
  ChainReader reader(std::move(*listing));
  const auto list_or_refusal = reader.list_of_point(point);
  if (!list_or_refusal) return list_or_refusal.error();
  const FileList* list = *list_or_refusal;
  const auto links = reader.chain_of(point);
  if (!links) return links.error();
  if (list != nullptr) {
    if (auto whole = check_chain_holds(reader, *links, *list); !whole) return whole.error();
  }
  const std::vector<BackupEntry> chain = reader.entries(*links);

  WorkJournal::Work work = journal.begin();
  auto staging = make_staging_folder(target.dir);
  if (!staging) return staging.error();
  // A world folder that is a link to a folder is restored into its target,
  // staged beside it on the target's own file system; the link stays. What is
  // made there is in the journal first.
  struct LinkedWorld {
    std::string name;
    LinkedPlace place;
    fs::path staging;
    fs::path aside;  // its pre-restore folder beside the target
  };
  std::vector<LinkedWorld> linked;
  std::error_code ignored;
  auto discard_staging = [&] {
    (void)platform::remove_within_its_mount(*staging);
    for (const auto& world : linked) remove_recorded(work, world.staging);
  };
  ExtractOptions options;
  options.skip = is_file_list_entry;
  options.filter = restorable_entries(target.edition);
  // A later archive wins where a file became a folder, or a folder a file.
  options.replace_earlier = true;
  for (const auto& name : world_folder_names(target.edition)) {
    auto place = linked_world(target.dir, name);
    if (!place) {
      discard_staging();
      return place.error();
    }
    if (!*place) continue;
    auto beside = make_recorded_folder(work, (*place)->folder, core::reserved::kind::kRestoreStaging);
    if (!beside) {
      discard_staging();
      return beside.error();
    }
    linked.push_back(LinkedWorld{name, **place, *beside, {}});
    options.redirects[name] = *beside;
  }
  for (const std::size_t index : *links) {
    const auto& facts = reader.archive(index);
    if (facts.holds_no_entries) continue;
    auto extracted = facts.open_error ? core::Status(core::Error{*facts.open_error})
                                      : extract_zip(reader.listing()[index].path, *staging, options);
    if (!extracted) {
      discard_staging();
      return extracted.error();
    }
  }
  // Deltas record no removals: what the point's list does not name was gone.
  if (list != nullptr) {
    if (auto pruned = prune_staging(*staging, options.redirects, *list, target.edition); !pruned) {
      discard_staging();
      return pruned.error();
    }
  }

  if (auto kept = keep_current_for_broken_lists(*staging, target.dir, target.edition); !kept) {
    discard_staging();
    return kept.error();
  }

  std::vector<fs::path> staged_trees{*staging};
  for (const auto& world : linked) staged_trees.push_back(world.staging);
  if (auto synced = sync_staged(staged_trees); !synced) {
    discard_staging();
    return synced.error();
  }

  // Every archive applied and on disk: move the current world folders aside
  // and the restored tree in. A failure on the way puts everything back.
  auto drop_asides = [&](const fs::path& inside) {
    if (!inside.empty()) fs::remove(inside, ignored);
    for (const auto& world : linked) {
      if (!world.aside.empty()) fs::remove(world.aside, ignored);
    }
  };
  auto aside = make_pre_restore_folder(work, target.dir, true);
  if (!aside) {
    discard_staging();
    return aside.error();
  }
  for (auto& world : linked) {
    auto beside = make_pre_restore_folder(work, world.place.folder, false);
    if (!beside) {
      drop_asides(*aside);
      discard_staging();
      return beside.error();
    }
    world.aside = *beside;
  }
  auto is_linked = [&](const std::string& name) {
    return std::any_of(linked.begin(), linked.end(), [&](const LinkedWorld& world) { return world.name == name; });
  };
  std::vector<fs::path> moved_aside;
  for (const auto& name : world_folder_names(target.edition)) {
    if (!is_linked(name) && fs::exists(fs::symlink_status(target.dir / name, ignored))) {
      moved_aside.push_back(target.dir / name);
    }
  }
  SwapPlanner planner(target.dir, moved_aside);
  // A linked world's target goes into the pre-restore folder beside it, and
  // its staging takes its place.
  for (const auto& world : linked) {
    planner.plan().renames.push_back({world.place.target(), world.aside / world.place.name});
    planner.plan().renames.push_back({world.staging, world.place.target()});
  }
  for (const auto& current : moved_aside) planner.move(current, *aside / current.filename());
  auto planned = [&]() -> core::Status {
    auto staged = children_of(*staging);
    if (!staged) return staged.error();
    for (const auto& child : *staged) {
      if (auto merged = planner.merge_into(child, target.dir / child.filename()); !merged) return merged;
    }
    return core::success();
  }();
  auto drop_holding = [&] {
    if (!planner.holding().empty()) (void)platform::remove_within_its_mount(planner.holding());
  };
  if (!planned) {
    drop_holding();
    drop_asides(*aside);
    discard_staging();
    return planned.error();
  }

  const SwapOutcome swapped = run_swap(work, target.dir, planner.plan());
  if (swapped.left_for_next_start) {
    return core::Error{swapped.status.error().message +
                       "; the restore could not be undone completely and is undone at the next start of Hollowquill"};
  }
  drop_holding();
  if (!swapped.status) drop_asides(*aside);
  discard_staging();
  if (!swapped.status) return swapped.status.error();
  return static_cast<std::uint64_t>(chain.size());
}

core::Task<core::Result<std::uint64_t>> restore_backup(const BackupTarget& target, std::optional<TimePoint> up_to,
                                                       WorkJournal& journal, const ServerLock&) {
  const auto job = [&target, up_to, &journal] { return restore_backup_now(target, up_to, journal); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
