/*
 * Finds and lists the files a backup reads from a server folder. layout holds each edition's world
 * folders and top-level files. backup_sources turns them into root paths, and walk_files runs one
 * Walker over those roots in order, collecting each regular file with its modification second and
 * size, keyed by its path relative to the server folder. scan_files then marks a file fresh when
 * it was modified no earlier than the second the scan began. linked_place and linked_world follow
 * a world name that is a symlink, one link at a time, to the folder and name it finally leads to.
 * The scan clock can be replaced through set_scan_second, under a mutex.
 */
#include "server/backup/backup_sources.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

struct Layout {
  std::vector<std::string> worlds;
  std::vector<std::string> files;
};

// Built once. Any edition other than bedrock gets the Java layout.
const Layout& layout(BackupEdition edition) {
  static const Layout java{{"world", "world_nether", "world_the_end"},
                           {"ops.json", "whitelist.json", "banned-players.json", "banned-ips.json", "level.dat"}};
  static const Layout bedrock{{"worlds"}, {"allowlist.json", "permissions.json"}};
  return edition == BackupEdition::bedrock ? bedrock : java;
}

using NodeId = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(const fs::path& server_dir, std::vector<std::string>* unreadable)
      : root_(server_dir), unreadable_(unreadable) {
    std::error_code error;
    canonical_root_ = fs::canonical(server_dir, error);
    // When the folder cannot be made canonical (for example, it is missing), the normalized
    // absolute path stands in for link checks.
    if (error) canonical_root_ = fs::absolute(server_dir, error).lexically_normal();
  }

  // A source root that is a link is followed wherever it leads (only the
  // machine's own user can make one); links beneath it only when they lead
  // inside the server folder. A root that exists but cannot be read fails
  // the walk; anything unreadable beneath it is left out.
  core::Status visit_root(const fs::path& path, std::vector<WalkedFile>& out) {
    struct stat info {};
    // stat follows a root that is a link.
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return core::success();  // not there, or a dangling link
      return core::Error{path.string() + ": " + os_error_text(errno)};
    }
    // Opening a folder or regular file root up front makes one the process cannot open fail the
    // walk, instead of being skipped quietly. Other kinds go to visit, which ignores them.
    if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) {
      FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) return core::Error{path.string() + ": " + os_error_text(errno)};
    }
    visit(path, out, true);
    // A failure listing a root folder is recorded during visit and reported here, then cleared
    // before the next root.
    if (!root_error_.empty()) return core::Error{std::exchange(root_error_, {})};
    return core::success();
  }

  void visit(const fs::path& path, std::vector<WalkedFile>& out, bool root = false) {
    struct stat link_info {};
    // lstat, so a link below the root is judged as a link and not by its target.
    if (::lstat(path.c_str(), &link_info) != 0) {
      // Gone since the listing, or its folder cannot be searched.
      if (errno != ENOENT && !root) note_unreadable(path.parent_path());
      return;
    }
    if (S_ISLNK(link_info.st_mode) && !root && !points_inside(path)) return;
    // The program's own working files (an upload being written) are no part of a world.
    if (!root && core::reserved::is_reserved(path.filename().string())) return;

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;  // dangling link, or gone since the listing
    if (S_ISDIR(info.st_mode)) {
      const NodeId id{info.st_dev, info.st_ino};
      // ancestors_ holds only the folders on the current path (erased on leaving). A link back to
      // an ancestor is cut off, but one folder reached through two different links is walked
      // twice.
      if (!ancestors_.insert(id).second) return;  // a link back up the tree
      std::vector<fs::path> children;
      std::error_code error;
      // A listing error stops the listing; the entries gathered before it are still visited.
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path());
      }
      if (error && root) root_error_ = path.string() + ": " + os_error_text(error);
      if (error && !root) note_unreadable(path);
      // Sorting visits children in path order, so the output order does not depend on the listing
      // order.
      std::sort(children.begin(), children.end());
      for (const auto& child : children) visit(child, out);
      ancestors_.erase(id);
    } else if (S_ISREG(info.st_mode)) {
      out.push_back(WalkedFile{relative_key(path), stamp_of(info)});
    }
  }

 private:
  void note_unreadable(const fs::path& folder) {
    if (unreadable_ == nullptr) return;
    std::string key = relative_key(folder);
    // Only repeats in a row are collapsed, such as several vanished children of one folder. The
    // same folder can still appear twice if the notes are not adjacent.
    if (unreadable_->empty() || unreadable_->back() != key) unreadable_->push_back(std::move(key));
  }

  bool points_inside(const fs::path& link) const {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    if (error) return false;
    auto root_it = canonical_root_.begin();
    auto target_it = target.begin();
    // Compares whole path elements: with root /srv/mc, the target /srv/mc2/x fails at "mc" versus
    // "mc2", while the root itself or anything under it passes.
    for (; root_it != canonical_root_.end(); ++root_it, ++target_it) {
      if (target_it == target.end() || *root_it != *target_it) return false;
    }
    return true;
  }

  // "\\" is a character of a file name here, and stays in the key.
  std::string relative_key(const fs::path& path) const { return path.lexically_relative(root_).generic_string(); }

  static FileStamp stamp_of(const struct stat& info) {
    FileStamp stamp;
    // Times before the epoch are clamped to 0. Nanoseconds are dropped, so stamps have one-second
    // resolution.
    stamp.modified = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    return stamp;
  }

  fs::path root_;
  std::vector<std::string>* unreadable_;
  fs::path canonical_root_;
  std::set<NodeId> ancestors_;
  std::string root_error_;
};

}  // namespace

const std::vector<std::string>& world_folder_names(BackupEdition edition) { return layout(edition).worlds; }

const std::vector<std::string>& player_file_names(BackupEdition edition) { return layout(edition).files; }

// `parts` is an entry's path split into names. For Java, {"world"} as a folder and
// {"world","level.dat"} count; {"world"} as a file does not; {"ops.json"} as a file counts;
// {"x","ops.json"} does not.
bool is_world_entry(const std::vector<std::string>& parts, bool folder, BackupEdition edition) {
  if (parts.empty()) return false;
  const Layout& names = layout(edition);
  const auto named = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), parts.front()) != list.end();
  };
  const bool in_world = named(names.worlds) && (folder || parts.size() > 1);
  const bool player_list = parts.size() == 1 && !folder && named(names.files);
  return in_world || player_list;
}

std::vector<fs::path> backup_sources(const fs::path& server_dir, BackupEdition edition) {
  const Layout& names = layout(edition);
  // The first world folder is always a source, even when missing; visit_root treats a missing root
  // as success.
  std::vector<fs::path> sources{server_dir / names.worlds.front()};
  auto add_if_present = [&](const std::string& name) {
    std::error_code error;
    const fs::path path = server_dir / name;
    // An error while checking counts as absent.
    if (fs::exists(path, error)) sources.push_back(path);
  };
  std::for_each(names.worlds.begin() + 1, names.worlds.end(), add_if_present);
  std::for_each(names.files.begin(), names.files.end(), add_if_present);
  return sources;
}

bool any_source_exists(const std::vector<fs::path>& sources) {
  return std::any_of(sources.begin(), sources.end(), [](const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
  });
}

core::Result<std::vector<WalkedFile>> walk_files(const std::vector<fs::path>& sources, const fs::path& server_dir,
                                                 std::vector<std::string>* unreadable) {
  std::vector<WalkedFile> files;
  Walker walker(server_dir, unreadable);
  for (const auto& source : sources) {
    // The first failing root ends the walk, and the files collected so far are discarded.
    if (auto walked = walker.visit_root(source, files); !walked) return walked.error();
  }
  return files;
}

namespace {

constexpr int kMostLinks = 40;

// The place a link's text names, a relative text counted from `holder` (made
// canonical); none when the text ends in no name of its own.
std::optional<LinkedPlace> place_named(const fs::path& holder, fs::path text) {
  // "disk/mods/" names the folder that "disk/mods" names.
  while (!text.has_filename() && text.has_relative_path()) text = text.parent_path();
  // For holder /srv/mc and text "../maps/w1", the result is /srv/maps/w1, which splits into folder
  // /srv/maps and name w1. Texts such as "/" or ".." yield no place.
  fs::path full = text;
  if (text.is_relative()) {
    std::error_code error;
    // A relative link text is counted from the holder's real folder, so the holder is resolved
    // through its own links first.
    fs::path base = fs::canonical(holder, error);
    if (error) base = fs::absolute(holder, error);
    full = base / text;
  }
  full = full.lexically_normal();
  const std::string own = full.filename().string();
  if (own.empty() || own == "." || own == ".." || text.filename().empty() || text.filename() == "." ||
      text.filename() == "..") {
    return std::nullopt;
  }
  return LinkedPlace{full.parent_path(), own};
}

}  // namespace

core::Result<std::optional<LinkedPlace>> linked_place(const fs::path& server_dir, const std::string& name) {
  std::error_code error;
  const fs::path text = fs::read_symlink(server_dir / name, error);
  // A name that is not a link, or whose link cannot be read, is no linked place and not an error.
  if (error || text.empty()) return std::optional<LinkedPlace>();
  auto place = place_named(server_dir, text);
  if (!place) return place;
  // `passed` holds every target reached, so a loop is reported as soon as a target repeats, before
  // the hop limit is reached.
  std::set<fs::path> passed{place->target()};
  for (;; ++place->links) {
    struct stat info {};
    // The chain ends at the first target that is not a link, including one that does not exist.
    if (::lstat(place->target().c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return place;
    if (place->links == kMostLinks) {
      return core::Error{name + " leads through more than " + std::to_string(kMostLinks) +
                         " links; point it at the folder itself"};
    }
    const fs::path next_text = fs::read_symlink(place->target(), error);
    if (error) return core::Error{place->target().string() + ": " + os_error_text(error)};
    // Each further text is counted from the folder that holds the link being followed. The count
    // is copied onto the next place before the loop's increment.
    auto next = place_named(place->folder, next_text);
    if (!next) {
      return core::Error{name + " leads through links to " + place->target().string() + ", whose text " +
                         next_text.string() + " names no folder of its own"};
    }
    if (!passed.insert(next->target()).second) {
      return core::Error{name + " leads through links that go round in a loop at " + next->target().string()};
    }
    next->links = place->links;
    place = std::move(next);
  }
}

core::Result<std::optional<LinkedPlace>> linked_world(const fs::path& server_dir, const std::string& name) {
  auto place = linked_place(server_dir, name);
  if (!place) return core::Error{"the world folder " + place.error().message};
  if (!*place) return place;
  FileDescriptor folder(::open((*place)->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  // Looks at the final name in its folder without following it.
  if (!folder.valid() || ::fstatat(folder.get(), (*place)->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing final target is taken as no linked world only at a links count of 1. Any other
    // count is an error naming the last target.
    if ((*place)->links == 1) return std::optional<LinkedPlace>();
    return core::Error{"the world folder " + name + " leads through links to " + (*place)->target().string() +
                       ", which does not exist"};
  }
  // A final target that exists but is not a folder gives no linked world.
  if (!S_ISDIR(info.st_mode)) return std::optional<LinkedPlace>();
  return place;
}

namespace {

std::mutex scan_second_mutex;
ScanSecond scan_second_given;

// File times come from the kernel's coarse clock, which may lag the precise
// one: the scan's second is read from it.
std::int64_t scan_second() {
  {
    std::lock_guard guard(scan_second_mutex);
    // The supplied clock is called with the mutex held.
    if (scan_second_given) return scan_second_given();
  }
  struct timespec now {};
  // Falls back to the precise clock when the coarse one cannot be read.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

void set_scan_second(ScanSecond second) {
  std::lock_guard guard(scan_second_mutex);
  scan_second_given = std::move(second);
}

core::Result<FileMap> scan_files(const std::vector<fs::path>& sources, const fs::path& server_dir,
                                 std::vector<std::string>* unreadable) {
  const std::int64_t began = scan_second();  // before the walk
  auto walked = walk_files(sources, server_dir, unreadable);
  if (!walked) return walked.error();
  FileMap scan;
  for (auto& file : *walked) {
    // An empty key or one starting with "../" means a file outside the server folder (through a
    // followed root link), and fails the whole scan.
    if (file.relative.empty() || file.relative.starts_with("../")) {
      return core::Error{"path escapes the server directory"};
    }
    // With a scan that begins at second 1000, a file stamped 1000 is fresh: a write later in that
    // same second would leave its one-second stamp unchanged.
    file.stamp.fresh = file.stamp.modified >= began;
    // When roots overlap, a later walk of the same key overwrites the earlier stamp.
    scan[std::move(file.relative)] = file.stamp;
  }
  return scan;
}

}  // namespace hq::server::backup
