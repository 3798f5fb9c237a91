/*
 * Adapts the subsystems to the manager's service interfaces; each class here only forwards its
 * calls or assembles callbacks. real_services builds one of each adapter, joins the two
 * reachability services, and lets with_placeholders fill whatever is left unset.
 * DiagnosingCrashHandler turns the manager's guards, events and notices into the
 * crash::CrashServices callbacks that crash::handle_crash calls.
 */
#include "server/manager/real_services.hpp"

#include "ai/explain_crash.hpp"
#include "ai/model_file.hpp"
#include "server/backup/backup_create.hpp"
#include "server/crash/crash_handling.hpp"
#include "server/manager/discord_notices.hpp"
#include "server/manager/local_network.hpp"
#include "server/manager/manager.hpp"
#include "server/mod_resolver/dependency_pass.hpp"
#include "server/manager/network_reachability.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "server/provisioning/version_manifest.hpp"

namespace hq::server {

namespace {

// Forwards the version-to-Java lookup to download::required_java_major with its own settings, and
// installing and locating runtimes to the shared runtimes object.
class RuntimeProvisioning final : public Provisioning {
 public:
  RuntimeProvisioning(std::shared_ptr<download::JavaRuntimes> runtimes, download::Settings settings)
      : runtimes_(std::move(runtimes)), settings_(std::move(settings)) {}

  core::Task<core::Result<std::uint32_t>> required_java_major(std::string version, std::stop_token stop) override {
    co_return co_await download::required_java_major(settings_, std::move(version), std::move(stop));
  }
  core::Task<core::Status> ensure_java_runtime(std::uint32_t major) override {
    co_return co_await runtimes_->ensure_java_runtime(major);
  }
  std::filesystem::path resolve_java_binary(std::uint32_t major) override {
    return runtimes_->resolve_java_binary(major);
  }

 private:
  // A shared pointer, so every holder of the same object sees the same installed runtimes.
  std::shared_ptr<download::JavaRuntimes> runtimes_;
  download::Settings settings_;
};

// The pass before a Fabric or Forge start, over its own Modrinth client; what
// it learns of the projects the folders' jars provide lasts the program's run.
class ModrinthModResolver final : public ModResolver {
 public:
  explicit ModrinthModResolver(std::shared_ptr<const modrinth::ModrinthClient> client) : client_(std::move(client)) {}

  core::Task<std::vector<std::string>> install_missing_dependencies(ServerInstance server,
                                                                   backup::WorkJournal& journal,
                                                                   std::stop_token stop) override {
    co_return co_await mod_resolver::install_missing_dependencies(*client_, std::move(server), journal,
                                                                  std::move(stop), &provided_);
  }

 private:
  std::shared_ptr<const modrinth::ModrinthClient> client_;
  // Passed by address to every pass, so what one pass learns is kept for later passes made through
  // this resolver.
  mod_resolver::ProvidedProjects provided_;
};

class OnDeviceExplainer final : public CrashExplainer {
 public:
  core::Task<std::optional<std::string>> explain(std::string excerpt, std::string cause) override {
    // The references point at this coroutine's own parameters, which stay alive in its frame while
    // the blocking work is awaited.
    auto work = [&excerpt, &cause] { return ai::explain_crash(std::move(excerpt), std::move(cause)); };
    co_return co_await core::spawn_blocking(work);
  }
};

// Crash diagnosis over the backup engine, the on-device model, the events
// channel and the notices.
class DiagnosingCrashHandler final : public CrashHandler {
 public:
  core::Task<void> handle_crash(ServerManager& manager, ServerInstance snapshot, std::optional<int> exit_code,
                                std::optional<int> signal) override {
    crash::CrashServices services;
    // manager and snapshot are captured by reference; they stay valid while crash::handle_crash is
    // awaited below, within this coroutine's frame.
    services.emergency_backup = [&manager, &snapshot]() -> core::Task<std::optional<std::string>> {
      backup::BackupTarget target;
      target.dir = snapshot.dir;
      target.edition = snapshot.config.edition == Edition::bedrock ? backup::BackupEdition::bedrock
                                                                   : backup::BackupEdition::java;
      target.backup_enabled = snapshot.config.backup_enabled;
      target.max_backups = snapshot.config.max_backups;
      std::string key = snapshot.id.to_string();
      // The guard is keyed by the server's id text and held under the emergency_backup holder
      // while the archive is made.
      auto lock = co_await manager.guards().acquire(std::move(key), backup::GuardHolder::emergency_backup);
      auto made = co_await backup::create_backup_archive(target, true, lock);
      // Both a failed creation and one that yields no archive report no backup; otherwise the
      // archive's file name is the result.
      if (!made || !*made) co_return std::nullopt;
      co_return (*made)->entry.filename;
    };
    services.model_downloaded = []() { return ai::model_downloaded(); };
    // Copies the explainer's shared pointer, so the callback keeps it alive on its own.
    services.explain = [explainer = manager.services().crash_explainer](std::string excerpt, std::string cause) {
      return explainer->explain(std::move(excerpt), std::move(cause));
    };
    services.publish = [events = manager.events()](std::string event) { events.send(std::move(event)); };
    // notices may be null; then a crash notice is skipped rather than sent.
    services.notify_crash = [notices = manager.services().notices](const std::string& webhook, const std::string& name,
                                                                   const std::string& cause, bool saved) {
      if (notices) notices->notify_crash(webhook, name, cause, saved);
    };
    crash::ExitInfo exit;
    // No exit code leaves exit.exit_code at its default. Otherwise the int is converted to the
    // 32-bit field.
    if (exit_code) exit.exit_code = static_cast<std::int32_t>(*exit_code);
    exit.signal = signal;
    (void)co_await crash::handle_crash(snapshot, exit, services);
  }
};

}  // namespace

std::shared_ptr<Provisioning> provisioning_service(std::shared_ptr<download::JavaRuntimes> runtimes,
                                                   download::Settings settings) {
  return std::make_shared<RuntimeProvisioning>(std::move(runtimes), std::move(settings));
}

std::shared_ptr<ModResolver> modrinth_mod_resolver(std::shared_ptr<const modrinth::ModrinthClient> client) {
  // A null client is replaced by a default-constructed one.
  if (!client) client = std::make_shared<const modrinth::ModrinthClient>();
  return std::make_shared<ModrinthModResolver>(std::move(client));
}

std::shared_ptr<CrashExplainer> on_device_explainer() { return std::make_shared<OnDeviceExplainer>(); }

ManagerServices real_services(std::optional<std::filesystem::path> data_dir) {
  // Makes a fresh runtimes set over data_dir with default settings, then builds through the
  // shared-runtimes overload.
  return real_services(std::make_shared<download::JavaRuntimes>(std::move(data_dir), download::Settings{}));
}

ManagerServices real_services(std::shared_ptr<download::JavaRuntimes> runtimes) {
  ManagerServices services;
  services.provisioning = provisioning_service(std::move(runtimes), download::Settings{});
  services.crash_explainer = on_device_explainer();
  services.mod_resolver = modrinth_mod_resolver(nullptr);
  services.crash_handler = std::make_shared<DiagnosingCrashHandler>();
  // Combines the network reachability checks with the local network service into one reachability
  // service.
  services.reachability =
      combined_reachability(std::make_shared<NetworkReachability>(NetworkSettings{}), local_network_service());
  services.notices = discord_notices();
  // Services not set above are filled by with_placeholders.
  return with_placeholders(std::move(services));
}

}  // namespace hq::server
