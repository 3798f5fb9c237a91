#include "server/backup/swap_journal.hpp"

#include "platform/tree_sync.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEarlierSwapCutOff =
    "an earlier world swap of this server was interrupted and is undone at the next start of Hollowquill; "
    "restart it first";

// The folder that holds a place, and the name of the place in it.
struct Holder {
  enum class State { open, missing, unreachable } state = State::unreachable;
  FileDescriptor fd;
  std::string name;
  std::string error;
};

// Opens the place's base (links up to it are followed), then each folder
// below it without following links. A base that cannot be opened is
// unreachable (a disk not mounted); a folder below that is not there, or not
// a folder, is missing.
Holder open_holder(const JournalPlace& place) {
  Holder holder;
  holder.fd = FileDescriptor(::open(place.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!holder.fd.valid()) {
    holder.error = os_error_text(errno);
    return holder;
  }
  holder.state = Holder::State::missing;
  const fs::path parent = place.rest.parent_path();
  for (const auto& part : parent) {
    FileDescriptor next(::openat(holder.fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      holder.error = os_error_text(errno);
      return holder;
    }
    holder.fd = std::move(next);
  }
  holder.name = place.rest.filename().string();
  holder.state = Holder::State::open;
  return holder;
}

std::optional<struct stat> stat_at(const Holder& holder) {
  struct stat info {};
  if (::fstatat(holder.fd.get(), holder.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

fs::path full(const JournalPlace& place) { return place.base / place.rest; }

// Puts back the renames done so far, last first; true when all went back.
bool undo_in_process(const fs::path& server_dir, const SwapPlan& plan, std::size_t done) {
  bool undone = true;
  while (done > 0) {
    --done;
    const auto& step = plan.renames[done];
    const fs::path from = step.from.is_absolute() ? step.from : server_dir / step.from;
    const fs::path to = step.to.is_absolute() ? step.to : server_dir / step.to;
    auto back = rename_no_replace(to, from);
    undone = undone && back && *back;
  }
  return undone;
}

// Flushes the folders whose entries the plan's renames changed: the one
// each step moved out of and the one it moved into.
core::Status sync_changed_folders(const fs::path& server_dir, const SwapPlan& plan) {
  std::set<fs::path> folders;
  for (const auto& step : plan.renames) {
    for (const fs::path* path : {&step.from, &step.to}) {
      folders.insert((path->is_absolute() ? *path : server_dir / *path).parent_path());
    }
  }
  core::Status first = core::success();
  for (const auto& folder : folders) {
    if (auto synced = platform::sync_folder(folder); !synced && first) first = synced;
  }
  return first;
}

}  // namespace

core::Status sync_staged(const std::vector<fs::path>& staged) {
  std::set<fs::path> parents;
  for (const auto& folder : staged) {
    if (auto synced = platform::sync_tree(folder); !synced) return synced;
    parents.insert(folder.parent_path());
  }
  for (const auto& parent : parents) {
    if (auto synced = platform::sync_folder(parent); !synced) return synced;
  }
  return core::success();
}

core::Status swap_may_begin(WorkJournal& journal) {
  if (journal.has_unfinished_swap()) return core::Error{std::string(kEarlierSwapCutOff)};
  return core::success();
}

SwapOutcome run_swap(WorkJournal::Work& work, const fs::path& server_dir, const SwapPlan& plan) {
  if (auto may = swap_may_begin(work.journal()); !may) return {may, false};
  auto at = [&](const fs::path& path) { return path.is_absolute() ? path : server_dir / path; };
  std::vector<SwapRename> recorded;
  for (const auto& step : plan.renames) {
    struct stat info {};
    if (::lstat(at(step.from).c_str(), &info) != 0) return {core::Error{os_error_text(errno)}, false};
    recorded.push_back({step.from, step.to, static_cast<std::uint64_t>(info.st_ino)});
  }
  if (auto written = work.record_renames(std::move(recorded)); !written) return {written, false};

  std::size_t done = 0;
  core::Status outcome = core::success();
  for (; done < plan.renames.size(); ++done) {
    const auto& step = plan.renames[done];
    auto renamed = rename_no_replace(at(step.from), at(step.to));
    if (!renamed) {
      outcome = renamed.error();
      break;
    }
    if (!*renamed) {
      outcome = core::Error{os_error_text(EEXIST) + ": " + at(step.to).string()};
      break;
    }
  }
  // On disk before the journal lets the swap go, and before what it replaced
  // is removed.
  if (outcome) outcome = sync_changed_folders(server_dir, plan);
  if (outcome) {
    outcome = work.forget_swap();
    if (outcome) return {};
    // The journal still names the swap as under way: it is undone now rather
    // than at some later start.
  }
  // Put back at once. The renames stay recorded until the work ends: a kill
  // meanwhile finds each of them undone, and the next start only removes the
  // swap's folders (when empty) and the work's temporaries.
  if (!undo_in_process(server_dir, plan, done)) {
    work.keep();
    return {outcome, true};
  }
  return {outcome, false};
}

UndoOutcome undo_journal_entry(const CheckedEntry& entry) {
  UndoOutcome outcome;
  auto& steps = outcome.steps;
  bool complete = true;
  for (auto it = entry.renames.rbegin(); it != entry.renames.rend(); ++it) {
    const Holder to = open_holder(it->to);
    if (to.state == Holder::State::unreachable) {
      complete = false;
      steps.push_back({"could not reach", full(it->to), to.error});
      continue;
    }
    const auto moved = to.state == Holder::State::open ? stat_at(to) : std::nullopt;
    const Holder from = open_holder(it->from);
    if (!moved && it->to.beside_link && !(from.state == Holder::State::open && stat_at(from))) {
      // Neither what it moved nor where it went is there: the disk that
      // holds them is not mounted. The entry waits for it.
      complete = false;
      steps.push_back({"could not find", full(it->from),
                       "nor " + full(it->to).string() + "; the disk that holds them may not be mounted"});
      continue;
    }
    // Nothing there, or something else than what the rename moved: the
    // rename never happened.
    if (!moved || static_cast<std::uint64_t>(moved->st_ino) != it->inode) continue;
    if (from.state != Holder::State::open) {
      complete = false;
      steps.push_back({"could not move back", full(it->from), from.error});
      continue;
    }
    auto back = rename_no_replace_at(to.fd.get(), to.name, from.fd.get(), from.name);
    if (back && *back) {
      steps.push_back({"moved back", full(it->from), full(it->to).string()});
    } else {
      complete = false;
      steps.push_back({"could not move back", full(it->from), back ? os_error_text(EEXIST) : back.error().message});
    }
  }
  if (!complete) {
    outcome.left = entry.entry;
    return outcome;
  }

  for (const auto& folder : entry.folders) {
    const Holder holder = open_holder(folder);
    if (holder.state != Holder::State::open) continue;
    if (::unlinkat(holder.fd.get(), holder.name.c_str(), AT_REMOVEDIR) == 0) {
      steps.push_back({"removed the swap's empty folder", full(folder), {}});
    }
  }
  JournalEntry left;
  for (std::size_t i = 0; i < entry.temporaries.size(); ++i) {
    const auto& temporary = entry.temporaries[i];
    const Holder holder = open_holder(temporary);
    if (holder.state == Holder::State::missing) continue;
    if (holder.state == Holder::State::open && !stat_at(holder)) continue;  // never made, or already gone
    core::Status removed = holder.state == Holder::State::open ? remove_tree_at(holder.fd.get(), holder.name)
                                                               : core::Status(core::Error{holder.error});
    if (removed) {
      steps.push_back({"removed what interrupted work had made", full(temporary), {}});
    } else {
      steps.push_back({"could not remove what interrupted work had made", full(temporary), removed.error().message});
      left.temporaries.push_back(entry.entry.temporaries[i]);
    }
  }
  if (!left.empty()) outcome.left = std::move(left);
  return outcome;
}

}  // namespace hq::server::backup
