/*
 * Makes and removes a new server's folder so that a kill at any step leaves only what a start
 * sweeps. make_creation_folder builds it under a reserved creating-kind name, marks it inside,
 * syncs, then renames it into place without replacing anything. remove_creation_folder renames it
 * back to such a name before deleting it, unless a mount lies below it. sync_creation flushes the
 * folder's file system on a blocking worker.
 */
#include "server/manager/creation_folder.hpp"

#include "core/reserved_names.hpp"
#include "platform/tree_removal.hpp"
#include "platform/tree_sync.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/file_io.hpp"
#include "server/manager/unfinished_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

core::Error system_text(int error) { return core::Error(std::system_category().message(error)); }

// Makes the mark of an unfinished creation in `dir`, and flushes that entry.
core::Status make_mark_in(const fs::path& dir) {
  // O_EXCL makes an existing mark an error rather than reusing it.
  const int fd = ::open((dir / kCreationMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_text(errno);
  ::close(fd);
  return platform::sync_folder(dir);
}

}  // namespace

core::Status make_creation_folder(const fs::path& folder) {
  const fs::path servers_dir = folder.parent_path();
  std::error_code error;
  fs::create_directories(servers_dir, error);
  if (error) return core::Error(error.message());
  const fs::path making = servers_dir / core::reserved::make(core::reserved::kind::kCreating);
  if (::mkdir(making.c_str(), 0755) != 0) return system_text(errno);
  auto made = make_mark_in(making);
  if (made) {
    // A false result means `folder` already exists; it is reported as EEXIST.
    auto renamed = backup::rename_no_replace(making, folder);
    if (!renamed) {
      made = renamed.error();
    } else if (!*renamed) {
      made = system_text(EEXIST);
    }
  }
  if (!made) {
    (void)platform::remove_within_its_mount(making);
    return made;
  }
  // Makes the rename into place durable.
  return platform::sync_folder(servers_dir);
}

core::Status remove_creation_folder(const fs::path& folder) {
  // Another file system mounted inside (shared plugins bound in) keeps the
  // folder from going whole, and a rename would move where it is mounted:
  // the rest is removed where it lies.
  const platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // If the open fails, the rename path below decides the outcome.
  if (opened && platform::mount_point_below(opened.get())) return platform::remove_within_its_mount(folder);
  const fs::path servers_dir = folder.parent_path();
  const fs::path doomed = servers_dir / core::reserved::make(core::reserved::kind::kCreating);
  const auto moved = backup::rename_no_replace(folder, doomed);
  if (!moved) {
    struct stat info {};
    // A failed rename with no folder left counts as already removed.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return core::success();
    return moved.error();
  }
  if (!*moved) return system_text(EEXIST);
  (void)platform::sync_folder(servers_dir);
  return platform::remove_within_its_mount(doomed);
}

core::Task<core::Status> sync_creation(fs::path folder) {
  // `folder` lives in the coroutine frame, so the reference stays valid across the await.
  auto sync = [&folder] { return platform::sync_file_system_of(folder); };
  co_return co_await core::spawn_blocking(sync);
}

}  // namespace hq::server::registry
