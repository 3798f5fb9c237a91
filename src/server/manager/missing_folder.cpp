/*
 * Explains why a server folder is absent: an unregistered server, or one whose folder a deletion
 * moved aside, gets "no such server", and any other case gets the restore-or-recreate message.
 * server_folder_gone checks the manager's record first, then scans the servers directory through
 * spawn_blocking, off the executor.
 */
#include "server/manager/missing_folder.hpp"

#include "server/manager/manager.hpp"
#include "server/manager/unfinished_work.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace hq::server {

namespace fs = std::filesystem;

namespace {

// A deletion of the server `id` has moved its folder aside and not yet removed it.
bool moved_aside_for_deletion(const fs::path& servers_dir, const ServerId& id) {
  std::error_code error;
  // Any error from opening or stepping through the directory ends the scan with false instead of
  // throwing.
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    if (registry::deleted_server_of(it->path().filename().string()) == id) return true;
  }
  return false;
}

}  // namespace

core::Error missing_server_folder(const fs::path& dir) {
  return core::Error(fmt::format("The server folder {} is missing. Restore it, or delete this server and create it again.",
                                 dir.string()));
}

bool is_gone(const fs::path& dir) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present; errors other than ENOENT
  // also mean not gone.
  return ::lstat(dir.c_str(), &info) != 0 && errno == ENOENT;
}

core::Task<core::Error> server_folder_gone(ServerManager& manager, ServerId id, fs::path dir) {
  const auto registered = co_await manager.get(id);
  if (!registered) co_return core::Error("no such server");
  const fs::path& servers_dir = manager.servers_dir();
  auto look = [&servers_dir, &id] { return moved_aside_for_deletion(servers_dir, id); };
  if (co_await core::spawn_blocking(look)) co_return core::Error("no such server");
  co_return missing_server_folder(dir);
}

}  // namespace hq::server
