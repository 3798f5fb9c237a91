/*
 * Looks through each world folder of a server for a file system mounted below it and refuses with
 * a sentence naming that mount. Nothing is changed either way.
 */
#include "server/backup/world_mounts.hpp"

#include "platform/name_rule.hpp"
#include "platform/tree_removal.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/backup_sources.hpp"

#include <fcntl.h>

namespace hq::server::backup {

namespace fs = std::filesystem;

core::Error mounted_inside(const fs::path& mount, std::string_view inside) {
  return core::Error(platform::shown_name(mount.generic_string()) + " is another file system mounted inside " +
                     platform::shown_name(inside) + "; unmount it first (nothing was changed)");
}

core::Status refuse_mounts_inside_world(const fs::path& server_dir, BackupEdition edition, bool through_links) {
  const platform::UniqueFd dir(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return core::success();  // nothing there to set aside
  // Without through_links, O_NOFOLLOW makes a world that is a link fail to open, so it is passed
  // over.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_links ? 0 : O_NOFOLLOW);
  for (const auto& name : world_folder_names(edition)) {
    const platform::UniqueFd world(::openat(dir.get(), name.c_str(), flags));
    if (!world) continue;  // none, or not a folder
    // The first mount found is reported. Its path is joined to the world's name, for example
    // "world" / "datapacks".
    if (const auto mount = platform::mount_point_below(world.get())) return mounted_inside(name / *mount, "the world");
  }
  return core::success();
}

}  // namespace hq::server::backup
