// The operations that only the server routes use: deleting a server with its
// folder, restarting one, and dismissing its restart advice.

#include "core/log.hpp"
#include "platform/tree_removal.hpp"
#include "server/backup/file_io.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/manager_log.hpp"
#include "server/manager/unfinished_work.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

// Moves the server folder (or the link that stands in its place; no link is
// followed) aside in one rename, so that a deletion takes all of it or none;
// also where the file system takes no rename flags (NFS, FUSE and others
// refuse them). The reserved name it goes to carries the server's id, so a
// start after a kill finishes the deletion (registry::finish_deletions). A
// folder that is already gone has nothing to move.
core::Result<std::optional<fs::path>> move_aside(const fs::path& dir, const fs::path& servers_dir,
                                                 std::string_view id) {
  std::string reason = std::system_category().message(EEXIST);
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const fs::path aside = servers_dir / registry::deleted_folder_name(id, attempt);
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return std::optional<fs::path>(aside);
    }
    const int error = errno;
    if (error == ENOENT) return std::optional<fs::path>();
    if (error == EEXIST) continue;
    reason = std::system_category().message(error);
    if (error != EINVAL && error != ENOSYS) break;
    const core::Result<bool> moved = backup::rename_no_replace(dir, aside);
    if (moved && *moved) return std::optional<fs::path>(aside);
    if (moved) continue;
    reason = moved.error().message;
    break;
  }
  return core::Error(fmt::format("could not delete the server: its folder {} could not be moved out of the way ({}); "
                                 "nothing of it was deleted",
                                 dir.string(), reason));
}

// Removes what a deletion moved aside; what stays is only logged (its
// reserved name lets a later start-up sweep away what the disk kept; a
// folder mounted inside stays with all it holds).
void remove_moved(const fs::path& aside, const std::string& server) {
  const core::Status removed = platform::remove_within_its_mount(aside);
  if (!removed) {
    manager_log().warn("the deleted server's folder could not be removed completely; what is left goes at a later start",
                  {{"server", server}, {"path", aside.string()}, {"error", removed.error().message}});
  }
}

}  // namespace

core::Task<core::Status> ServerManager::remove(ServerId id) {
  processes_.cancel_restarts(id, ProcessTable::Cancel::deletion);
  processes_.note_call(id);
  // A running server is stopped first (with its on-stop backup), a start
  // under way cancelled; a server without either makes the stop fail,
  // which changes nothing here.
  auto stopped = co_await stop_as(id, ProcessTable::Cancel::deletion);
  (void)stopped;

  // An id nobody registered changes nothing but the save.
  const auto registered = co_await get(id);
  if (!registered) {
    co_await save_registry();
    co_return core::success();
  }
  // No backup, restore or world import of the server runs across the move.
  std::string key = id.to_string();
  const auto guard = co_await guards_.acquire(std::move(key), backup::GuardHolder::server_deletion);
  const auto writes = co_await guards_.hold_folder_writes(guard);
  std::optional<fs::path> moved;
  core::Result<std::optional<ServerInstance>> committed = std::optional<ServerInstance>();
  {
    // Held across the rename and the commit, so nothing starts the server meanwhile.
    const auto no_run = co_await processes_.hold_stopped(id);
    if (!no_run) co_return core::Error("the server was started again; stop it before deleting it");
    const auto record = co_await registry_.get(id);
    if (!record) co_return core::success();  // deleted meanwhile
    const fs::path dir = record->dir;
    const fs::path& servers_dir = servers_dir_;
    const std::string name = id.to_string();
    auto work = [&dir, &servers_dir, &name] { return move_aside(dir, servers_dir, name); };
    core::Result<std::optional<fs::path>> outcome = co_await core::spawn_blocking(work);
    if (!outcome) co_return outcome.error();
    moved = std::move(*outcome);
    auto erase = [](std::optional<ServerInstance>& server) -> core::Status {
      server.reset();
      return core::success();
    };
    committed = co_await registry_.commit(id, erase);
  }
  if (!committed && !moved) {
    // Nothing was moved, and registry.json keeps the server as it is shown:
    // it stays, still stopped.
    co_return core::Error(fmt::format(
        "could not delete the server: registry.json could not be saved ({}); nothing of it was deleted",
        save_failure_text(committed.error())));
  }
  const bool saved = committed.ok();
  // The server is gone from here on, also while registry.json still lists
  // it: its folder was moved aside.
  if (!saved) co_await registry_.drop_live(id);
  // Its journal goes once registry.json no longer lists it; until then a
  // start finishes the deletion and removes the journal with it.
  if (saved) co_await remove_journal(id);

  // While registry.json still lists the server, its folder waits, emptied,
  // under the name that carries its id: the next start finishes the deletion.
  if (moved && !saved) {
    manager_log().warn("registry.json could not be saved: the deleted server's folder is emptied now and removed at "
                  "the next start",
                  {{"server", id.to_string()}, {"path", moved->string()}, {"error", committed.error().message}});
    const fs::path& aside = *moved;
    auto work = [&aside] { return registry::empty_deleted_folder(aside); };
    const std::vector<registry::Recovered> left = co_await core::spawn_blocking(work);
    for (const auto& step : left) {
      manager_log().warn(step.what, {{"server", id.to_string()}, {"path", step.path.string()}, {"error", step.detail}});
    }
  } else if (moved) {
    const fs::path& aside = *moved;
    const std::string name = id.to_string();
    auto work = [&aside, &name] { remove_moved(aside, name); };
    co_await core::spawn_blocking(work);
  }
  co_return core::success();
}

core::Task<core::Status> ServerManager::restart(ServerId id) {
  processes_.note_call(id);
  // Until the restart's own start has ended, no other start starts it.
  const ProcessTable::RestartClaim restarting = processes_.begin_restart(id);
  std::optional<ServerStatus> before;
  co_await registry_.update_live(id, [&before](ServerInstance& server) {
    before = server.status;
    server.status = ServerStatus::restarting;
  });

  if (auto stopped = co_await stop_as(id, ProcessTable::Cancel::stop); !stopped) {
    // Nothing went down, so nothing comes back up: the record leaves
    // "restarting" (a stale "restarting" becomes "offline").
    co_await registry_.update_live(id, [&before](ServerInstance& server) {
      if (before && server.status == ServerStatus::restarting) {
        server.status = *before == ServerStatus::restarting ? ServerStatus::offline : *before;
      }
    });
    co_return stopped;
  }

  // A stop or a deletion asked meanwhile has the last word: nothing comes
  // back up.
  if (const ProcessTable::Cancel why = restarting.cancelled(); why != ProcessTable::Cancel::none) {
    co_await registry_.update_live(id, [](ServerInstance& server) {
      if (server.status == ServerStatus::restarting) server.status = ServerStatus::offline;
    });
    co_return core::Error(std::string(why == ProcessTable::Cancel::deletion ? "no such server" : kStartCancelledByStop));
  }

  ProcessTable::StartRequest own;
  own.restart = true;
  auto started = co_await start_as(id, own);
  if (!started) co_return started.error();
  co_return core::success();
}

core::Task<void> ServerManager::dismiss_restart_advice(ServerId id) {
  co_await registry_.update_live(id, [](ServerInstance& server) {
    server.restart_recommended = false;
    server.restart_reason.reset();
  });
}

}  // namespace hq::server
