// The operations that only the server routes use: deleting a server with its
// folder, restarting one, and dismissing its restart advice.

#include "core/log.hpp"
#include "server/manager/manager.hpp"

#include <fmt/format.h>

#include <system_error>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

const log::Logger& logger() { return log::get(log::kServerManager); }

// Removes the folder and everything in it; a folder that is already gone
// counts as removed.
core::Status remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) {
    std::error_code probe;
    if (fs::symlink_status(dir, probe).type() != fs::file_type::not_found) {
      ec = probe ? probe : std::make_error_code(std::errc::directory_not_empty);
    }
  }
  if (ec) return core::Error(fmt::format("could not delete the server folder {}: {}", dir.string(), ec.message()));
  return core::success();
}

}  // namespace

core::Task<core::Status> ServerManager::remove(ServerId id) {
  // A running server is stopped first (with its on-stop backup); a server
  // without a process makes the stop fail, which changes nothing here.
  auto stopped = co_await stop(id);
  (void)stopped;

  // The record leaves the map before its folder is touched, so nothing can
  // start the server meanwhile; the lock is not held during the removal.
  std::optional<ServerInstance> removed;
  {
    auto processes = co_await processes_lock_.read();
    auto servers = co_await servers_lock_.write();
    if (processes_.contains(id)) co_return core::Error("the server was started again; stop it before deleting it");
    if (auto node = servers_.extract(id)) removed = std::move(node.mapped());
  }
  if (removed) co_await remove_journal(id);

  core::Status outcome = core::success();
  if (removed) {
    const fs::path dir = removed->dir;
    auto work = [dir] { return remove_folder(dir); };
    outcome = co_await core::spawn_blocking(work);
    if (!outcome) {
      // Kept, so the user can see the server and try again.
      logger().warn("server folder not removed", {{"server", id.to_string()}, {"error", outcome.error().message}});
      auto servers = co_await servers_lock_.write();
      servers_.try_emplace(id, std::move(*removed));
    }
  }
  co_await save_registry();
  co_return outcome;
}

core::Task<core::Status> ServerManager::restart(ServerId id) {
  std::optional<ServerStatus> before;
  {
    auto guard = co_await servers_lock_.write();
    if (auto found = servers_.find(id); found != servers_.end()) {
      before = found->second.status;
      found->second.status = ServerStatus::restarting;
    }
  }

  if (auto stopped = co_await stop(id); !stopped) {
    // Nothing went down, so nothing comes back up: the record leaves
    // "restarting" (a stale "restarting" becomes "offline").
    auto guard = co_await servers_lock_.write();
    if (auto found = servers_.find(id); found != servers_.end() && before &&
                                        found->second.status == ServerStatus::restarting) {
      found->second.status = *before == ServerStatus::restarting ? ServerStatus::offline : *before;
    }
    co_return stopped;
  }

  auto started = co_await start(id);
  if (!started) co_return started.error();
  co_return core::success();
}

core::Task<void> ServerManager::dismiss_restart_advice(ServerId id) {
  auto guard = co_await servers_lock_.write();
  if (auto found = servers_.find(id); found != servers_.end()) {
    found->second.restart_recommended = false;
    found->second.restart_reason.reset();
  }
}

}  // namespace hq::server
