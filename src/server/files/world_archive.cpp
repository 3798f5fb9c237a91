#include "server/files/world_archive.hpp"

#include "core/http/os_error.hpp"
#include "core/log.hpp"
#include "core/reserved_names.hpp"
#include "platform/name_rule.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/kept_lists.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/backup/work_journal.hpp"
#include "server/backup/world_mounts.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/folder_access.hpp"
#include "server/settings/properties_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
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

// The refusal of an entry whose name the name rule refuses, naming it with
// its faulty characters escaped (one with control characters is not named).
// A name that is not UTF-8 was made on a Unix system (`unix_host`), or is
// marked as UTF-8 when it is not: the names of other systems that are not
// marked are read as the ZIP format says.
core::Error refused_entry(const std::vector<std::string>& parts, platform::NameFault fault, bool unix_host) {
  if (fault == platform::NameFault::control_character) {
    return core::Error("the world archive holds a file name with control characters, which cannot be imported");
  }
  std::string text = "the world archive holds " + platform::shown_name(joined(parts)) + ", whose name " +
                     std::string(platform::describe(fault));
  if (fault == platform::NameFault::not_utf8 && unix_host) {
    text += " (the archive was made on a Unix system with names that are not UTF-8)";
  }
  return core::Error(text + ", so it cannot be imported");
}

core::Error not_part_of_a_world(const std::vector<std::string>& parts) {
  return core::Error("the archive holds " + joined(parts) +
                     ", which is not part of a world (only world folders and player lists are imported)");
}

// The components an entry is written under, when the name rule accepts each
// of them; a refusal names the entry as the archive holds it (`shown`).
core::Status names_accepted(const std::vector<std::string>& written, const std::vector<std::string>& shown,
                            bool unix_host) {
  for (const auto& part : written) {
    if (const auto fault = platform::name_fault(part); fault != platform::NameFault::none) {
      return refused_entry(shown, fault, unix_host);
    }
  }
  return core::success();
}

constexpr std::string_view kNoWorld =
    "the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World "
    "makes it";
constexpr std::string_view kNoBedrockWorld =
    "the archive holds no world: it needs level.dat and db/ at its top or in one folder (a .mcworld), or in "
    "worlds/<name>/ as Download World makes it";

core::Error no_world(backup::BackupEdition edition) {
  return core::Error(std::string(edition == backup::BackupEdition::bedrock ? kNoBedrockWorld : kNoWorld));
}

// The folder of worlds/ that a Bedrock world packed as its own folder goes
// into: the server's level-name, when it names one folder.
core::Result<std::string> level_folder(const BedrockLevel& level) {
  if (!level) return level.error();
  const std::string& name = *level;
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.size() > NAME_MAX ||
      platform::name_fault(name) != platform::NameFault::none) {
    return core::Error("the server's level-name \"" + platform::shown_name(name) +
                       "\" is not a folder name, so the world cannot be imported");
  }
  return name;
}

// What the macOS Finder adds to every archive it makes: its "__MACOSX"
// folder at the top and a ".DS_Store" file in each folder.
bool added_by_the_finder(const std::vector<std::string>& parts, bool folder) {
  return parts.front() == "__MACOSX" || (!folder && parts.back() == ".DS_Store");
}

bool is_level_file(const backup::ZipEntryName& entry, std::size_t depth) {
  return !entry.folder && entry.parts.size() == depth && entry.parts.back() == "level.dat";
}

// The "db" folder of a Bedrock world at `depth`, or an entry in it.
bool is_in_db_folder(const backup::ZipEntryName& entry, std::size_t depth) {
  return entry.parts.size() >= depth && entry.parts[depth - 1] == "db" &&
         (entry.folder || entry.parts.size() > depth);
}

constexpr std::string_view kBedrockWorldOnJava =
    "the archive holds a Bedrock world (level.dat with db/ beside it), which a Java server cannot play";

// True when the archive holds a level.dat at its top or in a folder at its
// top, and each of them has db/ beside it: the world of Bedrock, which no
// Java server can play.
bool holds_only_bedrock_worlds(const std::vector<const backup::ZipEntryName*>& world) {
  // Where db/ folders stand: at the top, and in which folders at the top.
  bool db_at_top = false;
  std::set<std::string> db_in_folder;
  for (const auto* entry : world) {
    if (is_in_db_folder(*entry, 1)) db_at_top = true;
    if (is_in_db_folder(*entry, 2)) db_in_folder.insert(entry->parts.front());
  }
  bool held = false;
  for (const auto* level : world) {
    if (is_level_file(*level, 1)) {
      held = true;
      if (!db_at_top) return false;
    } else if (is_level_file(*level, 2)) {
      held = true;
      if (!db_in_folder.contains(level->parts.front())) return false;
    }
  }
  return held;
}

// The level.dat of a world as Download World lays it out: for Java
// "world/level.dat", or the one at the top that an export of a server
// holding one carries; for Bedrock "worlds/<name>/level.dat".
bool is_exported_level_file(const backup::ZipEntryName& entry, backup::BackupEdition edition) {
  if (edition == backup::BackupEdition::bedrock) return is_level_file(entry, 3) && entry.parts.front() == "worlds";
  return is_level_file(entry, 1) || (is_level_file(entry, 2) && entry.parts.front() == "world");
}

// Where the entries of a world archive land, decided on all of them before
// anything is written (what the Finder adds is passed over and counts for
// nothing):
// - as Download World makes them, every entry in a world folder or a player
//   list at the top: each under its own name;
// - all in one folder that holds the world (the folder of a world zipped
//   whole, named after the world): that folder is the world's;
// - the world at the top (a world folder's contents zipped, as a .mcworld
//   is): all of it goes into the world's folder.
// A Java world is held by its level.dat, and its folder is "world". A
// Bedrock world is held by level.dat with db/ beside it, and its folder is
// worlds/<level-name>, the server's level-name, which must name one folder;
// Download World's layout needs a worlds/<name>/level.dat only.
// Anything else holds no world, and so does a layout whose world lacks what
// holds it (an archive of nothing, of one file, or an earlier version's
// delta): an import replaces the world only with one. A Java server refuses
// a Bedrock world. The decision takes the list of entries, so that entries
// which are no part of the world can be left out of it first.
//
// A Bedrock layout fills some folders of worlds/ (`worlds_filled`): the
// level-name's, or each worlds/<name> of Download World's layout. Bedrock
// plays one world per folder there, so the import replaces those and leaves
// the others.
class WorldLayout {
 public:
  static core::Result<WorldLayout> decide(const std::vector<backup::ZipEntryName>& entries,
                                          backup::BackupEdition edition, const BedrockLevel& level) {
    const bool bedrock = edition == backup::BackupEdition::bedrock;
    std::vector<const backup::ZipEntryName*> world;
    std::set<std::string> from_unix;
    for (const auto& entry : entries) {
      if (added_by_the_finder(entry.parts, entry.folder)) continue;
      world.push_back(&entry);
      if (entry.unix_host) from_unix.insert(joined(entry.parts));
    }
    if (world.empty()) return no_world(edition);
    if (!bedrock && holds_only_bedrock_worlds(world)) return core::Error(std::string(kBedrockWorldOnJava));
    const auto all = [&](auto test) { return std::all_of(world.begin(), world.end(), test); };
    const auto any = [&](auto test) { return std::any_of(world.begin(), world.end(), test); };
    const auto in_world = [edition](const backup::ZipEntryName* entry) {
      return backup::is_world_entry(entry->parts, entry->folder, edition);
    };
    const bool as_exported = all(in_world);
    if (as_exported) {
      // A name the extraction would refuse is named as it would name it.
      for (const auto* entry : world) {
        if (auto accepted = names_accepted(entry->parts, entry->parts, entry->unix_host); !accepted) {
          return accepted.error();
        }
      }
      if (any([edition](const backup::ZipEntryName* entry) { return is_exported_level_file(*entry, edition); })) {
        std::vector<std::string> filled;
        for (const auto* entry : world) {
          if (bedrock && entry->parts.size() > 1 && !contains(filled, entry->parts[1])) {
            filled.push_back(entry->parts[1]);
          }
        }
        return WorldLayout(Shape::as_exported, edition, {}, {}, std::move(from_unix), std::move(filled));
      }
      // A Bedrock world's own folder may be named "worlds" too.
      if (!bedrock) return no_world(edition);
    }

    // The world of an archive of its folder (`depth` 2) or of its contents (1).
    const auto holds_world_at = [&](std::size_t depth) {
      return any([depth](const backup::ZipEntryName* entry) { return is_level_file(*entry, depth); }) &&
             (!bedrock || any([depth](const backup::ZipEntryName* entry) { return is_in_db_folder(*entry, depth); }));
    };
    const auto laid_out = [&](Shape shape, std::string folder) -> core::Result<WorldLayout> {
      std::vector<std::string> home{"world"};
      std::vector<std::string> filled;
      if (bedrock) {
        auto named = level_folder(level);
        if (!named) return named.error();
        filled = {*named};
        home = {"worlds", std::move(*named)};
      }
      return WorldLayout(shape, edition, std::move(folder), std::move(home), std::move(from_unix), std::move(filled));
    };
    const std::string& top = world.front()->parts.front();
    const bool one_folder = all([&](const backup::ZipEntryName* entry) {
      return entry->parts.front() == top && (entry->parts.size() > 1 || entry->folder);
    });
    if (one_folder && holds_world_at(2)) return laid_out(Shape::one_folder, top);
    if (holds_world_at(1)) return laid_out(Shape::world_contents, {});
    // An archive as Download World makes it, with something else beside the
    // world: that entry is named.
    const auto in_world_folder = [&](const backup::ZipEntryName* entry) {
      return in_world(entry) && (entry->folder || entry->parts.size() > 1);
    };
    if (!as_exported && any(in_world_folder)) {
      const auto other = std::find_if_not(world.begin(), world.end(), in_world);
      return not_part_of_a_world((*other)->parts);
    }
    return no_world(edition);
  }

  // The components an entry is written under; none when it is passed over.
  core::Result<std::optional<std::vector<std::string>>> place(const std::vector<std::string>& parts,
                                                              bool folder) const {
    using Placed = std::optional<std::vector<std::string>>;
    if (added_by_the_finder(parts, folder)) return Placed();
    std::vector<std::string> placed;
    switch (shape_) {
      case Shape::as_exported: placed = parts; break;
      case Shape::one_folder:
        if (parts.front() != folder_) return no_world(edition_);
        placed = home_;
        placed.insert(placed.end(), parts.begin() + 1, parts.end());
        break;
      case Shape::world_contents:
        placed = home_;
        placed.insert(placed.end(), parts.begin(), parts.end());
        break;
    }
    if (auto accepted = names_accepted(placed, parts, from_unix_.contains(joined(parts))); !accepted) {
      return accepted.error();
    }
    if (!backup::is_world_entry(placed, folder, edition_)) return not_part_of_a_world(parts);
    return Placed(std::move(placed));
  }

  // The names of the folders of worlds/ a Bedrock layout fills; none for
  // Java.
  const std::vector<std::string>& worlds_filled() const noexcept { return worlds_filled_; }

 private:
  enum class Shape { as_exported, one_folder, world_contents };
  WorldLayout(Shape shape, backup::BackupEdition edition, std::string folder, std::vector<std::string> home,
              std::set<std::string> from_unix, std::vector<std::string> worlds_filled)
      : shape_(shape),
        edition_(edition),
        folder_(std::move(folder)),
        home_(std::move(home)),
        from_unix_(std::move(from_unix)),
        worlds_filled_(std::move(worlds_filled)) {}

  Shape shape_;
  backup::BackupEdition edition_;
  std::string folder_;               // of `one_folder`
  std::vector<std::string> home_;    // the world's folder, for `one_folder` and `world_contents`
  std::set<std::string> from_unix_;  // the entries made on Unix, by name
  std::vector<std::string> worlds_filled_;
};

constexpr std::string_view kPartialBackup =
    "the archive is a delta or emergency backup of Hollowquill, which holds only what changed since the backup "
    "before it, so it cannot be imported as a world: import a base backup or a world download instead";

// Refuses a backup archive of the program's that holds only part of the
// world its list of files names (a delta or an emergency archive): imported,
// it would leave the world without the rest. `entries` are the archive's
// entries other than its list; an archive of nothing else, or one whose list
// cannot be read, is left to the layout's rules.
core::Status refuse_partial_backup(const backup::ZipArchive& archive,
                                   const std::vector<backup::ZipEntryName>& entries) {
  const bool beside_the_list = std::any_of(entries.begin(), entries.end(), [](const backup::ZipEntryName& entry) {
    return !added_by_the_finder(entry.parts, entry.folder);
  });
  if (!beside_the_list || ::lseek(archive.fd(), 0, SEEK_SET) != 0) return core::success();
  const auto list = backup::read_file_list(archive.fd(), "the uploaded archive");
  if (!list || !*list) return core::success();
  std::vector<std::string> held;
  for (const auto& entry : entries) {
    if (!entry.folder) held.push_back(joined(entry.parts));
  }
  if (backup::holds_every_file(**list, std::move(held))) return core::success();
  return core::Error(std::string(kPartialBackup));
}

// How the entries of `archive` are written into the server folder: a world
// in any of the layouts `WorldLayout` knows. Gives the folders of worlds/
// it fills.
core::Result<std::vector<std::string>> choose_layout(const backup::ZipArchive& archive,
                                                     backup::BackupEdition edition, const BedrockLevel& level,
                                                     backup::ExtractOptions& options) {
  auto entries = backup::entry_names(archive, options.unmarked_names);
  if (!entries) return entries.error();
  const bool listed = std::any_of(entries->begin(), entries->end(), [](const backup::ZipEntryName& entry) {
    return backup::is_file_list_entry(entry.parts, entry.folder);
  });
  std::erase_if(*entries, [&options](const backup::ZipEntryName& entry) {
    return options.skip && options.skip(entry.parts, entry.folder);
  });
  if (listed) {
    if (auto whole = refuse_partial_backup(archive, *entries); !whole) return whole.error();
  }
  auto layout = WorldLayout::decide(*entries, edition, level);
  if (!layout) return layout.error();
  std::vector<std::string> filled = layout->worlds_filled();
  options.place = [layout = std::move(*layout)](const std::vector<std::string>& parts, bool folder) {
    return layout.place(parts, folder);
  };
  return filled;
}

core::Result<fs::path> make_folder(const fs::path& dir, std::string_view kind) {
  return core::reserved::make_folder(dir, kind);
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

// A world folder that is a link to a folder: its entries are staged beside
// the target, on the target's own file system, and take its place there;
// what stood there waits beside it until the swap is over. Both folders are
// in the journal before they are made.
struct LinkedWorld {
  std::string name;
  backup::LinkedPlace place;
  fs::path staging;
  fs::path aside;
};

// The folder of a Bedrock server's worlds, one world per folder in it.
constexpr std::string_view kBedrockWorlds = "worlds";

// A Bedrock import into a server that has its worlds/ (a folder, or a link
// to one): each folder of worlds/ the archive fills takes the place of the
// server's folder of that name alone, and the other folders stay.
struct EachWorld {
  std::vector<std::string> names;
  fs::path worlds;   // the server's worlds/, or the folder its link leads to
  fs::path staged;   // the folder of the staging that holds them
  fs::path aside;    // where the folders they replace go
  bool beside_link = false;
};

// What the server's worlds/ is: a folder (or a link to one) whose folders a
// Bedrock import replaces one by one, or none to replace as a whole (not
// there, or no folder). A folder the archive fills that is a link is
// refused: taking its place would replace the link, not the world it leads
// to.
core::Result<std::optional<EachWorld>> worlds_replaced_one_by_one(const fs::path& server_dir,
                                                                  backup::BackupEdition edition,
                                                                  const std::vector<std::string>& names) {
  if (edition != backup::BackupEdition::bedrock) return std::optional<EachWorld>();
  const auto linked = backup::linked_world(server_dir, std::string(kBedrockWorlds));
  if (!linked) return linked.error();
  fs::path worlds = server_dir / kBedrockWorlds;
  if (*linked) {
    worlds = (*linked)->target();
  } else {
    struct stat info {};
    if (::lstat(worlds.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::optional<EachWorld>();
  }
  for (const auto& name : names) {
    struct stat info {};
    if (::lstat((worlds / name).c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return core::Error("the world folder " + std::string(kBedrockWorlds) + "/" + platform::shown_name(name) +
                         " is a link, so a world cannot be imported over it: make it a folder of its own (nothing "
                         "was changed)");
    }
  }
  return std::optional<EachWorld>(EachWorld{names, std::move(worlds), {}, {}, linked->has_value()});
}

// Where the folders `each` names are staged and where those they replace go:
// beside a linked worlds/' target, in the folders made there; else in
// worlds/ of the staging and of `aside`, which is made here.
core::Status stage_each_world(EachWorld& each, const fs::path& staging, const fs::path& aside,
                              const std::vector<LinkedWorld>& linked) {
  if (each.beside_link) {
    const auto world = std::find_if(linked.begin(), linked.end(),
                                    [](const LinkedWorld& one) { return one.name == kBedrockWorlds; });
    if (world == linked.end()) return core::os_error(ENOENT);  // it changed since the import began
    each.staged = world->staging;
    each.aside = world->aside;
    return core::success();
  }
  each.staged = staging / kBedrockWorlds;
  each.aside = aside / kBedrockWorlds;
  if (::mkdir(each.aside.c_str(), 0700) != 0) return core::os_error(errno);
  return core::success();
}

// The renames by which the folders of worlds/ an import fills take the
// places of the server's own.
void plan_each_world(backup::SwapPlan& plan, const fs::path& server_dir, const EachWorld& each) {
  const auto step = [&](const fs::path& from, const fs::path& to) {
    if (each.beside_link) {
      plan.renames.push_back({from, to});
    } else {
      plan.renames.push_back({from.lexically_relative(server_dir), to.lexically_relative(server_dir)});
    }
  };
  for (const auto& name : each.names) {
    if (!exists_here(each.staged / name)) continue;
    if (exists_here(each.worlds / name)) step(each.worlds / name, each.aside / name);
    step(each.staged / name, each.worlds / name);
  }
}

// The staged entries take the place of the world folders and of the player
// lists they replace (with `each`, of the folders of worlds/ it names);
// what stood there goes into `aside` (beside the target for a linked
// world). Every rename is in the journal before the first one.
backup::SwapOutcome swap_in(backup::WorkJournal::Work& work, const fs::path& server_dir, const fs::path& staging,
                            const fs::path& aside, backup::BackupEdition edition,
                            const std::vector<LinkedWorld>& linked, const std::optional<EachWorld>& each) {
  auto is_linked = [&](const std::string& name) {
    return std::any_of(linked.begin(), linked.end(), [&](const LinkedWorld& world) { return world.name == name; });
  };
  const auto by_world = [&](const std::string& name) { return each && name == kBedrockWorlds; };
  backup::SwapPlan plan;
  for (const auto& world : linked) {
    if (by_world(world.name)) continue;
    plan.renames.push_back({world.place.target(), world.aside / world.name});
    plan.renames.push_back({world.staging, world.place.target()});
  }
  if (each) plan_each_world(plan, server_dir, *each);
  auto plan_move = [&](const fs::path& from, const fs::path& to) {
    plan.renames.push_back({from.lexically_relative(server_dir), to.lexically_relative(server_dir)});
  };
  const auto& world_names = backup::world_folder_names(edition);
  for (const auto& name : world_names) {
    if (!is_linked(name) && !by_world(name) && exists_here(server_dir / name)) {
      plan_move(server_dir / name, aside / name);
    }
  }
  std::vector<std::string> staged;
  for (const auto& name : world_names) staged.push_back(name);
  for (const auto& name : backup::player_file_names(edition)) staged.push_back(name);
  for (const auto& name : staged) {
    if (is_linked(name) || by_world(name) || !exists_here(staging / name)) continue;
    const bool world = contains(world_names, name);  // already moved aside
    if (!world && exists_here(server_dir / name)) plan_move(server_dir / name, aside / name);
    plan_move(staging / name, server_dir / name);
  }
  return backup::run_swap(work, server_dir, plan);
}

std::optional<std::uint64_t> whole_number(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

core::disk::FloorSentences import_floor_sentences() {
  return core::disk::FloorSentences{std::string(kNotEnoughFreeSpace), std::string(kTooFewFileEntries)};
}

core::disk::FloorSentences export_floor_sentences() {
  return core::disk::FloorSentences{"not enough free disk space to export this world",
                                    "too few free file entries (inodes) left on the disk to export this world"};
}

core::Result<WorldExport> write_world_export(const fs::path& server_dir, backup::BackupEdition edition,
                                             backup::TimePoint started, const std::function<bool()>& cancelled) {
  auto walked = backup::walk_files(backup::backup_sources(server_dir, edition), server_dir);
  if (!walked) return walked.error();
  std::vector<backup::ZipSource> sources;
  for (auto& file : *walked) {
    if (file.relative.empty() || file.relative.starts_with("../")) continue;
    backup::ZipSource source{file.relative, server_dir / file.relative};
    // A player list the game may be rewriting is read whole, as a backup
    // reads it; never whole, it is taken as last read.
    if (backup::is_kept_list(source.name, edition) && !backup::too_large_to_read_whole(source.file)) {
      source.whole = [list = source.file] { return backup::read_kept_list(list).bytes; };
    }
    sources.push_back(std::move(source));
  }
  const fs::path archive = server_dir / core::reserved::make(core::reserved::kind::kWorldExport, ".zip");
  backup::ZipWriteOptions options;
  options.modified = started;
  options.floors = export_floor_sentences();
  options.cancelled = cancelled;
  auto written = backup::write_zip(archive, sources, options);
  if (!written) return written.error();
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
  ::unlink(archive.c_str());
  if (!fd) return core::os_error(open_error);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  return WorldExport{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

core::Status check_zip_end(const backup::ZipArchive& archive) {
  const std::uint64_t size = archive.size();
  if (size < kEndRecordSize) return core::Error("invalid Zip archive: Invalid zip header");
  const std::uint64_t tail = std::min<std::uint64_t>(size, kEndRecordSize + kLongestComment);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  const ssize_t got = ::pread(archive.fd(), bytes.data(), bytes.size(), static_cast<off_t>(size - tail));
  if (got != static_cast<ssize_t>(bytes.size())) return core::os_error(got < 0 ? errno : EIO);
  if (bytes.rfind(std::string_view("PK\x05\x06", 4)) == std::string::npos) {
    return core::Error("invalid Zip archive: Could not find central directory end");
  }
  return core::success();
}

WorldImportLimits WorldImportLimits::from_environment() {
  WorldImportLimits limits;
  constexpr const char* kVariable = "HOLLOWQUILL_WORLD_EXPANDED_LIMIT";
  const char* value = std::getenv(kVariable);
  if (const auto bytes = whole_number(value)) {
    limits.expanded = *bytes;
  } else if (value != nullptr && *value != '\0') {
    log::get(log::kServerManager)
        .warn(std::string(kVariable) + " is not a number of bytes; using the default", {{"value", value}});
  }
  return limits;
}

BedrockLevel read_bedrock_level(const fs::path& server_dir) {
  auto value = properties::read_bedrock_value(server_dir / properties::kFileName, "level-name");
  if (!value) return value.error();
  if (!*value || (*value)->empty()) return std::string(kDefaultBedrockLevel);
  return std::move(**value);
}

core::Status check_room_for_upload(const fs::path& server_dir, std::uint64_t upload_bytes) {
  return check_room_near(server_dir, upload_bytes, 1, import_floor_sentences());
}

core::Status import_world_archive(const fs::path& server_dir, backup::BackupEdition edition, const fs::path& archive,
                                  backup::WorkJournal& journal, const WorldImportLimits& limits,
                                  const BedrockLevel& level) {
  // The upload is the program's own file: never read through a link.
  auto opened = backup::ZipArchive::open(archive, backup::ZipArchive::Name::never_a_link);
  if (!opened) return opened.error();
  if (auto ended = check_zip_end(*opened); !ended) return ended;
  backup::ExtractOptions options;
  // A backup archive imports as the world it holds: its list of files is no
  // part of that world.
  options.skip = backup::is_file_list_entry;
  // Names as the ZIP format reads them, those of Windows' own zipper too.
  options.unmarked_names = backup::UnmarkedNames::code_page_437;
  const auto filled = choose_layout(*opened, edition, level, options);
  if (!filled) return filled.error();
  auto each = worlds_replaced_one_by_one(server_dir, edition, *filled);
  if (!each) return each.error();
  if (auto room = check_room_for_upload(server_dir, 0); !room) return room;
  if (auto may = backup::swap_may_begin(journal); !may) return may;
  if (auto mounted = backup::refuse_mounts_inside_world(server_dir, edition, true); !mounted) return mounted;
  backup::WorkJournal::Work work = journal.begin();
  auto staging = make_folder(server_dir, core::reserved::kind::kWorldImport);
  if (!staging) return core::disk::failure(staging.error(), import_floor_sentences());

  std::vector<LinkedWorld> linked;
  auto discard_all = [&] {
    discard(server_dir, *staging);
    for (const auto& world : linked) {
      backup::remove_recorded(work, world.staging);
      if (!world.aside.empty()) backup::remove_recorded(work, world.aside);
    }
  };
  options.expanded_limit = limits.expanded;
  options.floors = import_floor_sentences();
  for (const auto& name : backup::world_folder_names(edition)) {
    auto place = backup::linked_world(server_dir, name);
    if (!place) {
      discard_all();
      return place.error();
    }
    if (!*place) continue;
    auto beside = backup::make_recorded_folder(work, (*place)->folder, core::reserved::kind::kWorldImport);
    if (!beside) {
      discard_all();
      return core::disk::failure(beside.error(), options.floors.value());
    }
    linked.push_back(LinkedWorld{name, **place, *beside, {}});
    options.redirects[name] = *beside;
  }

  if (auto extracted = backup::extract_zip(*opened, *staging, options); !extracted) {
    discard_all();
    return extracted;
  }
  std::vector<fs::path> staged{*staging};
  for (const auto& world : linked) staged.push_back(world.staging);
  if (auto synced = backup::sync_staged(staged); !synced) {
    discard_all();
    return core::disk::failure(synced.error(), options.floors.value());
  }
  auto aside = make_folder(server_dir, core::reserved::kind::kWorldPrevious);
  if (!aside) {
    discard_all();
    return core::disk::failure(aside.error(), options.floors.value());
  }
  for (auto& world : linked) {
    auto beside = backup::make_recorded_folder(work, world.place.folder, core::reserved::kind::kWorldPrevious);
    if (!beside) {
      discard_all();
      discard(server_dir, *aside);
      return beside.error();
    }
    world.aside = *beside;
  }
  if (*each) {
    if (auto placed = stage_each_world(**each, *staging, *aside, linked); !placed) {
      discard_all();
      discard(server_dir, *aside);
      return core::disk::failure(placed.error(), options.floors.value());
    }
  }
  const auto swapped = swap_in(work, server_dir, *staging, *aside, edition, linked, *each);
  if (swapped.left_for_next_start) {
    // Half of the swap could not be put back: the journal names what is in
    // the two folders, and the next start puts it back.
    return core::Error(swapped.status.error().message +
                       "; the import could not be undone completely and is undone at the next start of Hollowquill");
  }
  discard_all();
  discard(server_dir, *aside);
  return swapped.status;
}

core::Status delete_world_folders(const fs::path& server_dir, backup::BackupEdition edition) {
  platform::UniqueFd dir(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? core::success() : core::Status(core::os_error(errno));
  if (auto mounted = backup::refuse_mounts_inside_world(server_dir, edition, false); !mounted) return mounted;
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
