#include "server/files/file_place.hpp"

#include "core/http/os_error.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/folder_access.hpp"
#include "server/manager/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

// The names of `relative` with "." gone and each ".." taking the name before
// it away; a ".." above the server folder, an absolute path and a NUL escape.
core::Result<std::vector<std::string>> cleaned_names(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return core::Error(std::string(kPathEscapes));
  const fs::path given(relative);
  if (given.has_root_path()) return core::Error(std::string(kPathEscapes));
  std::vector<std::string> names;
  for (const auto& part : given) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return core::Error(std::string(kPathEscapes));
      names.pop_back();
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += names[i];
  }
  return text;
}

// The server folder without links (as recorded when it cannot be resolved).
fs::path real_base(const fs::path& dir) {
  auto base = resolve_within(dir, "");
  return base ? *base : dir;
}

core::Result<platform::UniqueFd> open_root(const fs::path& base) {
  platform::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::os_error(errno);
  return root;
}

// The folder's identity, and whether it is the server folder `root`.
core::Status identify(FilePlace& place, int root) {
  struct stat here {};
  struct stat top {};
  if (::fstat(place.folder.get(), &here) != 0 || ::fstat(root, &top) != 0) return core::os_error(errno);
  place.dev = here.st_dev;
  place.ino = here.st_ino;
  place.top = here.st_dev == top.st_dev && here.st_ino == top.st_ino;
  return core::success();
}

// A place below a content folder that is itself a link: the folder's own
// link is followed, nothing below it.
core::Status place_in_linked_content_folder(FilePlace& place, const fs::path& base,
                                            const std::vector<std::string>& names) {
  auto folder = open_content_folder(base, names.front(), false);
  if (!folder) return folder.error();
  fs::path between;
  for (std::size_t i = 1; i + 1 < names.size(); ++i) between /= names[i];
  auto parent = open_below(folder->get(), between, false);
  if (!parent) return parent.error();
  place.folder = std::move(*parent);
  place.name = names.back();
  place.path = base / place.relative;
  return core::success();
}

}  // namespace

core::Result<FilePlace> place_of(const fs::path& server_dir, std::string_view relative, LastLink last) {
  auto names = cleaned_names(relative);
  if (!names) return names.error();
  const fs::path base = real_base(server_dir);
  auto root = open_root(base);
  if (!root) return root.error();
  FilePlace place;
  place.relative = joined(*names, names->size());
  if (last == LastLink::kept && names->size() >= 2 && is_content_folder_name(names->front()) &&
      entry_kind_at(root->get(), names->front()) == EntryKind::link) {
    if (auto placed = place_in_linked_content_folder(place, base, *names); !placed) return placed.error();
  } else {
    // The folder that holds the entry, as the path guard finds it.
    fs::path holder = base;
    if (!names->empty() && last == LastLink::kept) {
      auto parent = resolve_within(base, joined(*names, names->size() - 1));
      if (!parent) return parent.error();
      holder = *parent;
      place.name = names->back();
    } else if (!names->empty()) {
      auto target = resolve_within(base, place.relative);
      if (!target) return target.error();
      if (*target != base) {
        holder = target->parent_path();
        place.name = target->filename().string();
      }
    }
    auto opened = open_beneath(base, holder, false);
    if (!opened) return opened.error();
    place.folder = std::move(*opened);
    place.path = place.name.empty() ? holder : holder / place.name;
  }
  if (auto known = identify(place, root->get()); !known) return known.error();
  return place;
}

core::Result<FilePlace> place_upload(const fs::path& server_dir, std::string_view dir, std::string name) {
  auto names = cleaned_names(dir);
  if (!names) return names.error();
  const fs::path base = real_base(server_dir);  // a server folder that is gone is not made again
  auto target = resolve_within(base, joined(*names, names->size()));
  if (!target) return target.error();
  auto root = open_root(base);
  if (!root) return root.error();
  // The folders that exist are taken as they are; the ones to be made are
  // names coming in.
  const fs::path below = *target == base ? fs::path() : target->lexically_relative(base);
  fs::path existing;
  fs::path missing;
  for (const auto& part : below) {
    struct stat info {};
    if (missing.empty() && ::fstatat(root->get(), (existing / part).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      existing /= part;
    } else {
      missing /= part;
    }
  }
  if (auto checked = check_upload_dir(missing.string()); !checked) return checked.error();
  auto folder = open_below(root->get(), below, true);
  if (!folder) return folder.error();
  FilePlace place;
  place.folder = std::move(*folder);
  place.relative = names->empty() ? name : joined(*names, names->size()) + "/" + name;
  place.path = *target / name;
  place.name = std::move(name);
  if (auto known = identify(place, root->get()); !known) return known.error();
  return place;
}

core::Result<platform::UniqueFd> open_as_folder(const FilePlace& place) {
  if (place.name.empty()) {
    platform::UniqueFd copy(::fcntl(place.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return core::os_error(errno);
    return copy;
  }
  return open_below(place.folder.get(), fs::path(place.name), false);
}

}  // namespace hq::server::files
