#include "server/manager/unfinished_work.hpp"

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

namespace {

// The names replace_file gives its temporary files: ".registry.json.tmp-*".
bool is_registry_temporary(const std::string& name) {
  return name.starts_with("." + std::string(kFileName) + ".tmp-");
}

}  // namespace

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
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    std::error_code ignored;
    if (is_registry_temporary(path.filename().string()) && !fs::is_directory(fs::symlink_status(path, ignored))) {
      if (fs::remove(path, ignored)) cleaned.files.push_back(path);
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

bool all_of(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kDigits = "0123456789";

// ".upload-" and the 8 hex digits of an upload's temporary file.
bool is_upload_temporary(std::string_view name) {
  constexpr std::string_view prefix = ".upload-";
  return name.starts_with(prefix) && name.size() == prefix.size() + 8 && all_of(name.substr(prefix.size()), kHex);
}

// ".<name>.<number>.part" of a download beside its destination (a decimal
// number, or 8 hex digits).
bool is_download_part(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(1, name.size() - 1 - suffix.size());
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view number = stem.substr(dot + 1);
  return all_of(number, kDigits) || (number.size() == 8 && all_of(number, kHex));
}

// "<file>.tmp-<suffix>" of an atomic write that never got renamed.
bool is_write_temporary(std::string_view name) {
  const auto at = name.rfind(".tmp-");
  return at != std::string_view::npos && at > 0 &&
         all_of(name.substr(at + 5), "abcdefghijklmnopqrstuvwxyz0123456789-");
}

bool has_form(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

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

void remove_leftover(const fs::path& path, std::string what, std::vector<Recovered>& done) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    done.push_back({"could not remove " + what, path, error.message()});
  } else {
    done.push_back({"removed " + what, path, {}});
  }
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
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
  for (const auto& path : entries_of(server_dir)) {
    const std::string name = path.filename().string();
    const Kind kind = kind_of(path);
    if (kind == Kind::file && (has_form(name, ".world-upload-", ".zip") || has_form(name, ".world-export-", ".zip"))) {
      remove_leftover(path, "the temporary archive of an interrupted world upload or export", done);
    } else if (kind == Kind::folder && has_form(name, ".world-import-", "")) {
      remove_leftover(path, "the staging folder of an interrupted world import", done);
    } else if (kind == Kind::folder && has_form(name, ".restore-staging-", "")) {
      remove_leftover(path, "the staging folder of an interrupted restore", done);
    } else if (kind == Kind::folder && has_form(name, ".world-previous-", "")) {
      if (is_empty_folder(path) || has_world) {
        remove_leftover(path, "the replaced world of a world import", done);
      } else {
        done.push_back({"kept the set-aside world of an interrupted world import", path,
                        "the server folder has no world of its own"});
      }
    } else if (kind == Kind::file && is_write_temporary(name)) {
      remove_leftover(path, "the temporary file of an interrupted write", done);
    }
  }
  for (const auto& path : entries_of(server_dir / "backups")) {
    const std::string name = path.filename().string();
    if (kind_of(path) != Kind::file) continue;
    if (has_form(name, ".incomplete-", ".zip.part")) {
      remove_leftover(path, "an unfinished backup archive", done);
    } else if (is_write_temporary(name)) {
      remove_leftover(path, "the temporary file of an interrupted write", done);
    }
  }

  // Uploads and downloads can target any folder: look through them all,
  // without following links.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(server_dir, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    const std::string name = it->path().filename().string();
    if (is_upload_temporary(name) || is_download_part(name)) found.push_back(it->path());
  }
  for (const auto& path : found) remove_leftover(path, "the temporary file of an interrupted upload or download", done);
  return done;
}

}  // namespace hq::server::registry
