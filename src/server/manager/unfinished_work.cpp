#include "server/manager/unfinished_work.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/swap_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

namespace hq::server::registry {
namespace fs = std::filesystem;

core::Status mark_unfinished(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::Error(error.message());
  const fs::path marker = folder / kCreationMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error(std::system_category().message(errno));
  ::close(fd);
  return core::success();
}

void mark_finished(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kCreationMarker, ignored);
}

CleanedUp clean_unfinished(const fs::path& servers_dir, const Entries& registered) {
  std::set<fs::path> registered_folders;
  for (const auto& [id, server] : registered) {
    registered_folders.insert(servers_dir / id.to_string());
    if (!server.dir.empty()) registered_folders.insert(server.dir);
  }
  CleanedUp cleaned;
  std::vector<fs::path> reserved;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    std::error_code ignored;
    if (core::reserved::is_reserved(name)) {
      // The folders of deleted servers and the temporary files of saves;
      // journals are read at the start of each server, never swept.
      const auto kind = core::reserved::kind_of(name);
      if (kind != core::reserved::kind::kJournal && kind != core::reserved::kind::kRejectedJournal) {
        reserved.push_back(path);
      }
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(path, ignored))) continue;
    if (!fs::exists(fs::symlink_status(path / kCreationMarker, ignored))) continue;
    if (registered_folders.contains(path)) {
      mark_finished(path);
    } else {
      fs::remove_all(path, ignored);
      if (!ignored) cleaned.folders.push_back(path);
    }
  }
  for (const auto& path : reserved) {
    std::error_code failed;
    fs::remove_all(path, failed);
    cleaned.leftovers.push_back({failed ? "could not remove a leftover of interrupted work"
                                        : "removed a leftover of interrupted work",
                                 path, failed ? failed.message() : std::string()});
  }
  return cleaned;
}

}  // namespace hq::server::registry

namespace hq::server::registry {
namespace fs = std::filesystem;

FolderLock lock_servers_folder(const fs::path& servers_dir) {
  FolderLock lock;
  // The folder itself is the lock file: nothing extra appears in it.
  platform::UniqueFd fd(::open(servers_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    lock.missing = errno == ENOENT;
    lock.error = std::system_category().message(errno);
    return lock;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      lock.held_elsewhere = true;
    } else {
      lock.error = std::system_category().message(errno);
    }
    return lock;
  }
  lock.fd = std::move(fd);
  return lock;
}

namespace {

enum class Kind { missing, file, folder, other };

Kind kind_of(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return Kind::missing;
  if (fs::is_directory(status)) return Kind::folder;
  if (fs::is_regular_file(status)) return Kind::file;
  return Kind::other;
}

bool is_empty_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_empty(path, error) && !error;
}

// Journals are read and undone, never swept.
bool is_journal(std::string_view name) {
  const auto kind = core::reserved::kind_of(name);
  return kind == core::reserved::kind::kJournal || kind == core::reserved::kind::kRejectedJournal;
}

std::string what_was_left(std::string_view name) {
  namespace kind = core::reserved::kind;
  const auto found = core::reserved::kind_of(name).value_or("");
  if (found == kind::kUpload) return "the temporary file of an interrupted upload";
  if (found == kind::kDownload) return "the part file of an interrupted download";
  if (found == kind::kWorldUpload || found == kind::kWorldExport) {
    return "the temporary archive of an interrupted world upload or export";
  }
  if (found == kind::kWorldImport) return "the staging folder of an interrupted world import";
  if (found == kind::kWorldPrevious) return "the replaced world of a world import";
  if (found == kind::kRestoreStaging || found == kind::kRestoreHolding) {
    return "the staging folder of an interrupted restore";
  }
  if (found == kind::kBackupPart) return "an unfinished backup archive";
  if (found == kind::kWrite) return "the temporary file of an interrupted write";
  if (found == kind::kDeleted) return "the rest of a deleted server's folder";
  return "a working file of interrupted work";
}

void remove_leftover(const fs::path& path, std::vector<Recovered>& done) {
  const std::string what = what_was_left(path.filename().string());
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    done.push_back({"could not remove " + what, path, error.message()});
  } else {
    done.push_back({"removed " + what, path, {}});
  }
}

}  // namespace

std::vector<Recovered> recover_server_folder(const fs::path& server_dir, const std::vector<std::string>& world_names) {
  std::vector<Recovered> done;
  if (kind_of(server_dir) != Kind::folder) return done;
  if (auto undone = backup::undo_cut_off_swap(server_dir)) {
    for (auto& step : *undone) done.push_back({"world swap cut off: " + step.what, step.path, step.detail.string()});
    if (kind_of(server_dir / backup::kSwapJournalName) != Kind::missing) {
      // What could not be put back still sits in the swap's folders.
      done.push_back({"left the swap's folders as they are", server_dir, "the journal names what is where"});
      return done;
    }
  }

  const bool has_world = std::any_of(world_names.begin(), world_names.end(),
                                     [&](const std::string& name) { return kind_of(server_dir / name) != Kind::missing; });
  // Only names of the program's own form go, wherever uploads and downloads
  // put them; links are not followed, and a folder of that form goes whole.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(server_dir, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!core::reserved::is_reserved(name)) continue;
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) it.disable_recursion_pending();
    if (is_journal(name)) continue;
    const bool top = it.depth() == 0;
    if (top && core::reserved::kind_of(name) == core::reserved::kind::kWorldPrevious && kind_of(it->path()) == Kind::folder &&
        !is_empty_folder(it->path()) && !has_world) {
      done.push_back({"kept the set-aside world of an interrupted world import", it->path(),
                      "the server folder has no world of its own"});
      continue;
    }
    found.push_back(it->path());
  }
  for (const auto& path : found) remove_leftover(path, done);
  return done;
}

}  // namespace hq::server::registry
