#pragma once
// The state that the web handlers, the desktop shell and the background tasks
// share: the host id, the server manager, the cloud settings and client, the
// Modrinth client, the status channel and this device's access token.
// Built once at start-up; nothing in it is replaced afterwards.

#include "core/broadcast.hpp"
#include "core/http/client.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/servers_folder_lock.hpp"
#include "server/model/cloud_settings.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hq::supabase {
class AdvertisedHostName;
class SupabaseClient;
}

namespace hq::server {

inline constexpr std::size_t kStatusCapacity = 64;

struct AppStateOptions {
  // The servers folder; by default found from the per-user data folder.
  std::optional<std::filesystem::path> servers_dir;
  // The lock of the servers folder, taken by the caller before anything else
  // touches the folder (the program's start-up does); when absent, `create`
  // takes it. Its folder is the servers folder.
  std::optional<ServersFolderLock> servers_lock;
  // Where the host id is kept across runs (the file `host-id`); without one
  // each run has a new id.
  std::optional<std::filesystem::path> data_dir;
  ManagerServices services;
  ManagerOptions manager;
};

// SUPABASE_URL and SUPABASE_ANON_KEY when both are set and valid UTF-8 (an
// empty value counts as set) and the address is https (plain http only to
// this machine); a refused address is logged and counts as unset.
std::optional<SupabaseSettings> cloud_settings_from_environment();

class AppState {
 public:
  // Fails, with the lock's sentence and before anything in the servers
  // folder is read or written, when the folder's lock cannot be taken.
  static core::Task<core::Result<std::shared_ptr<AppState>>> create(AppStateOptions options = {});

  const std::string& host_id() const noexcept { return host_id_; }
  const std::optional<SupabaseSettings>& cloud_settings() const noexcept { return cloud_settings_; }
  // The HTTP client of the cloud registry; present with the cloud settings.
  const std::shared_ptr<core::http::Client>& cloud_http() const noexcept { return cloud_http_; }
  // The cloud registry client; present with the cloud settings.
  std::shared_ptr<supabase::SupabaseClient> cloud_client;
  // The mDNS host name in use (the discovery task may rename it).
  std::shared_ptr<supabase::AdvertisedHostName> mdns_name;
  const std::shared_ptr<ServerManager>& manager() const noexcept { return manager_; }
  const std::shared_ptr<modrinth::ModrinthClient>& modrinth() const noexcept { return modrinth_; }
  const ConsoleSender& status() const noexcept { return status_tx_; }

  core::Task<std::optional<std::string>> device_access_token();
  core::Task<void> set_device_access_token(std::optional<std::string> token);

  // Publishes the server list as a compact JSON array on the status channel.
  core::Task<void> broadcast_servers();

 private:
  AppState() : status_tx_(core::make_broadcast<std::string>(kStatusCapacity)) {}

  std::string host_id_;
  std::optional<SupabaseSettings> cloud_settings_;
  std::shared_ptr<core::http::Client> cloud_http_;
  std::shared_ptr<ServerManager> manager_;
  std::shared_ptr<modrinth::ModrinthClient> modrinth_;
  ConsoleSender status_tx_;
  core::RwLock token_lock_;
  std::optional<std::string> device_token_;
};

}  // namespace hq::server
