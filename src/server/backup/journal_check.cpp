#include "server/backup/journal_check.hpp"

#include "core/reserved_names.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

// The folders Modrinth installs write into; one that is a link has its
// downloads beside its target's files.
constexpr std::array<std::string_view, 5> kContentFolders = {"mods", "plugins", "resourcepacks", "shaderpacks",
                                                             "datapacks"};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_reserved(const std::string& name) { return core::reserved::is_reserved(name); }

// The components of a path that names one entry plainly: written in its
// normal form, without "." or "..", not ending in a separator. None for
// anything else.
std::optional<std::vector<std::string>> plain_parts(const fs::path& path) {
  if (path.empty() || path != path.lexically_normal() || path.filename().empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    parts.push_back(name);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// `path` below `folder`, as components; none when it is not below it.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return plain_parts(relative);
}

// A folder's own names: `own` itself, a pre-restore folder or `own` inside
// one, a reserved name and anything below it.
bool own_name_in(const std::vector<std::string>& parts, const std::vector<std::string>& own) {
  const auto is_own = [&](const std::string& name) { return std::find(own.begin(), own.end(), name) != own.end(); };
  if (is_reserved(parts.front())) return true;
  if (parts.size() == 1) return is_own(parts.front()) || is_pre_restore_name(parts.front());
  return parts.size() == 2 && is_pre_restore_name(parts.front()) && is_own(parts[1]);
}

// A content file's bare name, as an update replaces it: ".jar" or ".zip",
// with ".disabled" after it or not, and none of the program's own names.
bool is_content_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return false;
  }
  if (core::reserved::is_reserved(std::string(name))) return false;
  if (name.ends_with(".disabled")) name.remove_suffix(std::string_view(".disabled").size());
  return name.ends_with(".jar") || name.ends_with(".zip");
}

bool is_sha1_text(std::string_view text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A Bedrock server keeps one world per folder of its worlds/ and an import
// replaces them one by one: `parts` names one folder in `worlds` (the
// server's worlds/, or the folder a link to it leads to).
bool one_world_in(const std::vector<std::string>& parts, const std::string& worlds, BackupEdition edition) {
  return edition == BackupEdition::bedrock && parts.size() == 2 && parts.front() == worlds;
}

}  // namespace

bool is_pre_restore_name(std::string_view name) noexcept {
  constexpr std::string_view prefix = "pre-restore-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view stamp = name.substr(prefix.size());
  if (stamp.size() < 15 || stamp[8] != '-' || !all_digits(stamp.substr(0, 8)) || !all_digits(stamp.substr(9, 6))) {
    return false;
  }
  const std::string_view more = stamp.substr(15);
  return more.empty() || (more.front() == '-' && all_digits(more.substr(1)));
}

JournalBounds::JournalBounds(fs::path server_dir, BackupEdition edition)
    : server_dir_(std::move(server_dir)), edition_(edition) {
  // Links that are refused lead nowhere the server's work goes.
  for (const auto& name : world_folder_names(edition_)) {
    if (auto place = linked_place(server_dir_, name); place && *place) worlds_.push_back(std::move(**place));
  }
  for (const auto name : kContentFolders) {
    if (auto place = linked_place(server_dir_, std::string(name)); place && *place) {
      content_.push_back((*place)->target());
    }
  }
}

std::optional<JournalPlace> JournalBounds::place_of(const fs::path& named) const {
  if (named.is_absolute()) {
    if (auto place = beside_world(named)) return place;
    return in_content(named);
  }
  return inside(named);
}

std::optional<JournalPlace> JournalBounds::inside(const fs::path& relative) const {
  const auto parts = plain_parts(relative);
  if (!parts) return std::nullopt;
  std::vector<std::string> own = world_folder_names(edition_);
  const auto& players = player_file_names(edition_);
  // Player files never go into a pre-restore folder: only world folders do.
  const bool player_file =
      parts->size() == 1 && std::find(players.begin(), players.end(), parts->front()) != players.end();
  if (!player_file && !own_name_in(*parts, own) && !one_world_in(*parts, own.front(), edition_)) {
    return std::nullopt;
  }
  return JournalPlace{server_dir_, relative};
}

std::optional<JournalPlace> JournalBounds::beside_world(const fs::path& absolute) const {
  for (const auto& world : worlds_) {
    const auto parts = below(absolute, world.folder);
    if (parts && (own_name_in(*parts, {world.name}) || one_world_in(*parts, world.name, edition_))) {
      return JournalPlace{world.folder, absolute.lexically_relative(world.folder), true};
    }
  }
  return std::nullopt;
}

std::optional<JournalPlace> JournalBounds::in_content(const fs::path& absolute) const {
  for (const auto& folder : content_) {
    const auto parts = below(absolute, folder);
    if (parts && parts->size() == 1 && is_reserved(parts->front())) return JournalPlace{folder, parts->front(), true};
  }
  return std::nullopt;
}

std::optional<CheckedReplacement> JournalBounds::replacement_of(const ContentReplacement& replacement) const {
  const auto& [folder, old_name, new_name, old_sha1, new_sha1] = replacement;
  if (old_name == new_name || !is_content_file_name(old_name) || !is_content_file_name(new_name) ||
      !is_sha1_text(old_sha1) || !is_sha1_text(new_sha1)) {
    return std::nullopt;
  }
  if (folder.is_relative()) {
    const std::string name = folder.string();
    if (std::find(kContentFolders.begin(), kContentFolders.end(), name) == kContentFolders.end()) return std::nullopt;
    return CheckedReplacement{server_dir_ / name, false, replacement};
  }
  const fs::path normal = folder.lexically_normal();
  const bool linked = std::any_of(content_.begin(), content_.end(),
                                  [&](const fs::path& target) { return target.lexically_normal() == normal; });
  if (!linked) return std::nullopt;
  return CheckedReplacement{normal, true, replacement};
}

core::Result<std::vector<CheckedEntry>> check_journal(const std::vector<JournalEntry>& entries,
                                                      const JournalBounds& bounds) {
  std::vector<CheckedEntry> checked;
  for (const auto& entry : entries) {
    CheckedEntry placed{entry, {}, {}, {}, {}};
    // A rename may name any of the server's own names; a folder to remove
    // when empty only a pre-restore folder or a reserved name; a temporary to
    // remove whole only a reserved name.
    enum class Use { rename, folder, temporary };
    auto place = [&](const fs::path& named, Use use = Use::rename) -> core::Result<JournalPlace> {
      auto found = bounds.place_of(named);
      if (found && use != Use::rename) {
        const std::string first = found->rest.begin()->string();
        const bool pre_restore = use == Use::folder && is_pre_restore_name(first) &&
                                 std::next(found->rest.begin()) == found->rest.end();
        if (!is_reserved(first) && !pre_restore) found.reset();
      }
      if (found) return *found;
      return core::Error{"the journal names " + named.string() + ", which is not one of the server's own names"};
    };
    for (const auto& step : entry.renames) {
      auto from = place(step.from);
      if (!from) return from.error();
      auto to = place(step.to);
      if (!to) return to.error();
      placed.renames.push_back({std::move(*from), std::move(*to), step.inode});
    }
    for (const auto& folder : entry.folders) {
      auto found = place(folder, Use::folder);
      if (!found) return found.error();
      placed.folders.push_back(std::move(*found));
    }
    for (const auto& temporary : entry.temporaries) {
      auto found = place(temporary, Use::temporary);
      if (!found) return found.error();
      placed.temporaries.push_back(std::move(*found));
    }
    if (entry.replace) {
      placed.replace = bounds.replacement_of(*entry.replace);
      if (!placed.replace) {
        return core::Error{"the journal names " + (entry.replace->folder / entry.replace->old_name).string() + " and " +
                           entry.replace->new_name + ", which are not one of the server's own replacements"};
      }
    }
    checked.push_back(std::move(placed));
  }
  return checked;
}

}  // namespace hq::server::backup
