// The manager's construction and its registry operations.

#include "core/codec/codec.hpp"
#include "core/log.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/manager_log.hpp"
#include "server/manager/path_guard.hpp"
#include "server/manager/registry_file.hpp"
#include "server/manager/unfinished_work.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/settings/properties_file.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>

#include <system_error>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentRestartReason = "A mod/plugin change needs a restart to take effect.";

ManagerOptions with_clock(ManagerOptions options) {
  if (!options.clock) options.clock = core::default_clock();
  return options;
}

// Sets each distance to the number the edition's game reads; true when one changed.
bool clamp_distances(registry::Entries& entries) {
  bool changed = false;
  for (auto& [id, server] : entries) {
    ServerConfig& config = server.config;
    const std::uint8_t view = properties::view_distance_read(config.edition, config.view_distance);
    const std::uint8_t simulation = properties::simulation_distance_read(config.edition, config.simulation_distance);
    changed = changed || view != config.view_distance || simulation != config.simulation_distance;
    config.view_distance = view;
    config.simulation_distance = simulation;
  }
  return changed;
}

// Writes registry.json whole, as the records are.
ServerRegistry::Writer registry_writer(fs::path folder, std::function<core::Status(const fs::path&)> before_rename) {
  return [folder = std::move(folder), hook = std::move(before_rename)](const ServerRegistry::Map& records) {
    const std::string bytes = codec::write_pretty(records);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return registry::replace_file(folder / registry::kFileName, bytes, hook);
  };
}

}  // namespace

ServerManager::ServerManager(core::Executor executor, ServersFolderLock folder_lock, ManagerServices services,
                             ManagerOptions options)
    : executor_(std::move(executor)),
      servers_dir_(folder_lock.folder()),
      services_(with_placeholders(std::move(services))),
      options_(with_clock(std::move(options))),
      events_tx_(core::make_broadcast<std::string>(kEventsCapacity)),
      registry_(executor_, options_.clock, servers_dir_, registry_writer(servers_dir_, options_.before_registry_rename)),
      settings_(registry_, servers_dir_, options_.before_properties_rename),
      folder_lock_(std::move(folder_lock)) {
  shares_.bounds = options_.outside_bounds;
}

ServerManager::~ServerManager() = default;

core::Task<std::shared_ptr<ServerManager>> ServerManager::create(ServersFolderLock folder_lock,
                                                                 ManagerServices services, ManagerOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<ServerManager> manager(
      new ServerManager(std::move(executor), std::move(folder_lock), std::move(services), std::move(options)));
  // A paced save holds the manager, and with it the servers folder's lock, while it writes.
  manager->registry_.set_owner(manager);
  co_await manager->load_registry();
  co_return manager;
}

core::Task<void> ServerManager::load_registry() {
  const fs::path& folder = servers_dir_;
  auto work = [&folder] { return registry::load(folder); };
  registry::LoadOutcome outcome = co_await core::spawn_blocking(work);
  if (outcome.unreadable) {
    if (outcome.set_aside) {
      manager_log().error("registry.json could not be read; it was kept aside and the registry starts empty",
                     {{"error", outcome.reason}, {"kept", outcome.set_aside->string()}});
    } else {
      manager_log().error("registry.json could not be read nor moved aside; it will not be overwritten",
                     {{"error", outcome.reason}});
    }
  }
  // The distances a record of an earlier version holds beyond what the game
  // reads are stored as the numbers the game reads, as a change stores them.
  const bool clamped = !outcome.unreadable && clamp_distances(outcome.entries);
  // The manager holds the folder's lock (no other running copy works here),
  // so what interrupted work left behind is its own to clean up.
  if (!outcome.unreadable) {
    // A deletion a kill cut off after it moved the server folder aside is
    // finished first, so no server stays listed without its folder.
    registry::Entries& loaded = outcome.entries;
    const auto& hook = options_.before_registry_rename;
    auto save = [&folder, &hook](const registry::Entries& entries) {
      return registry::replace_file(folder / registry::kFileName, codec::write_pretty(entries), hook);
    };
    auto finish = [&folder, &loaded, &save] { return registry::finish_deletions(folder, loaded, save); };
    const registry::FinishedDeletions finished = co_await core::spawn_blocking(finish);
    for (const auto& step : finished.steps) {
      manager_log().warn("cleaned up after interrupted work",
                    {{"step", step.what}, {"path", step.path.string()}, {"detail", step.detail}});
    }
    // The marks of settings and LAN changes a kill cut off, read before the
    // sweep (which spares those of registered servers).
    auto find_marks = [&folder] { return registry::marks_in(folder); };
    const std::vector<registry::Mark> marks = co_await core::spawn_blocking(find_marks);
    // Leftovers of a kill during a creation or a save. Skipped when the
    // registry could not be read: its servers would all look unregistered.
    const registry::Entries& entries = outcome.entries;
    const std::vector<fs::path>& spared = finished.folders;
    auto clean = [&folder, &entries, &spared] { return registry::clean_unfinished(folder, entries, spared); };
    const registry::CleanedUp cleaned = co_await core::spawn_blocking(clean);
    for (const auto& removed : cleaned.folders) {
      manager_log().info("removed the folder of a creation that did not finish", {{"path", removed.string()}});
    }
    for (const auto& step : cleaned.leftovers) {
      manager_log().warn("cleaned up after interrupted work",
                    {{"step", step.what}, {"path", step.path.string()}, {"detail", step.detail}});
    }
    // For every server: its journal is checked and obeyed (a world swap cut
    // off half-way undone), then the temporary names of interrupted work go.
    for (const auto& [id, server] : entries) {
      const fs::path& dir = server.dir;
      const std::string key = id.to_string();
      const backup::BackupEdition edition =
          server.config.edition == Edition::bedrock ? backup::BackupEdition::bedrock : backup::BackupEdition::java;
      auto recover = [&folder, &key, &dir, edition] { return registry::recover_server_folder(folder, key, dir, edition); };
      registry::ServerRecovery recovered = co_await core::spawn_blocking(recover);
      for (const auto& step : recovered.steps) {
        manager_log().warn("cleaned up after interrupted work",
                      {{"server", server.config.name}, {"id", key}, {"step", step.what}, {"path", step.path.string()},
                       {"detail", step.detail}});
      }
      if (!recovered.left_over.empty()) journal(server)->keep_left_over(std::move(recovered.left_over));
    }
    // The keys each marked change owns, written from the record registry.json
    // holds, each file in its turn; the marks go once the file holds them.
    for (const auto& [id, server] : entries) {
      std::vector<registry::Mark> own;
      std::copy_if(marks.begin(), marks.end(), std::back_inserter(own),
                   [&id](const registry::Mark& mark) { return mark.id == id; });
      co_await settings_.finish(server, own);
    }
  }
  const bool keep_file = outcome.unreadable && !outcome.set_aside;
  co_await registry_.adopt(std::move(outcome.entries), keep_file);
  // A failure is logged; the next start clamps them again.
  if (clamped) (void)co_await registry_.save();
}

core::Task<void> ServerManager::remove_journal(ServerId id) {
  const std::shared_ptr<backup::WorkJournal> journal = registry_.forget_journal(id);
  const fs::path& folder = servers_dir_;
  const std::string key = id.to_string();
  auto work = [&folder, &key, &journal] {
    if (journal) {
      journal->remove();
    } else {
      std::error_code ignored;
      fs::remove(backup::journal_path(folder, key), ignored);
    }
    for (const auto& rejected : registry::rejected_journals(folder, key)) {
      std::error_code ignored;
      fs::remove(rejected, ignored);
    }
    std::vector<fs::path> marks;
    for (const auto& mark : registry::marks_in(folder)) {
      if (mark.id.to_string() == key) marks.push_back(mark.path);
    }
    registry::remove_marks(marks);
  };
  co_await core::spawn_blocking(work);
}

core::Task<core::Result<fs::path>> ServerManager::ensure_server_dir(ServerId id) {
  auto server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  const fs::path& dir = server->dir;
  auto work = [&dir] {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
  };
  co_await core::spawn_blocking(work);
  co_return server->dir;
}

core::Task<core::Result<fs::path>> ServerManager::resolve_path(ServerId id, std::string relative) {
  auto server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  const fs::path& dir = server->dir;
  auto work = [&dir, &relative] { return resolve_within(dir, relative); };
  co_return co_await core::spawn_blocking(work);
}

core::Task<void> ServerManager::recommend_restart(ServerId id, std::string reason) {
  auto advise = [&reason](ServerInstance& server) {
    server.restart_recommended = true;
    server.restart_reason = std::move(reason);
  };
  co_await registry_.update_live(id, advise);
}

core::Task<void> ServerManager::on_content_changed(ServerId id, std::string relative) {
  bool online = false;
  co_await registry_.read(id, [&online](const ServerInstance& server) { online = server.status == ServerStatus::online; });
  if (!online) co_return;
  const std::string_view path(relative);
  const std::string_view first = path.substr(0, path.find_first_of("/\\"));
  if (first == "datapacks") {
    std::string reload = "reload";
    auto sent = co_await send_command(id, std::move(reload));
    (void)sent;
  } else if (first == "mods" || first == "plugins" || first == "shaderpacks") {
    co_await recommend_restart(id, std::string(kContentRestartReason));
  }
}

}  // namespace hq::server
