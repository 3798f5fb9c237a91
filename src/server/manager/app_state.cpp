/*
 * Builds, once, the state that the rest of the program shares. It first takes the servers folder
 * lock unless the caller brought it. It then reads the cloud settings from the environment and
 * creates the cloud clients only when those settings exist. Next it creates the server manager,
 * which takes over the lock, and loads or stores the host id. Afterwards it serves the device
 * access token under a read-write lock and publishes the server list on the status channel.
 */
#include "server/manager/app_state.hpp"

#include "core/codec/codec.hpp"
#include "core/log.hpp"
#include "core/reserved_names.hpp"
#include "modrinth/client.hpp"
#include "platform/data_dirs.hpp"
#include "platform/utf8.hpp"
#include "supabase/client.hpp"
#include "supabase/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>
#include <system_error>

namespace hq::server {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 is treated the same as an unset one.
  if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

constexpr const char* kHostIdFile = "host-id";

// The id kept in `folder`, or a new one stored there (written whole under a
// temporary name, then renamed). A folder that cannot keep it gives a new id
// for this run only.
std::string persistent_host_id(const std::filesystem::path& folder) {
  const auto file = folder / kHostIdFile;
  {
    std::ifstream in(file);
    std::string text;
    // Only the first line is read. A line that does not parse as a UUID falls through to a new id,
    // which then replaces the file.
    if (in && std::getline(in, text)) {
      if (auto id = codec::Uuid::parse(text); id) return id->to_string();
    }
  }
  // This id is returned even when storing it fails, so the current run still has a stable id.
  const std::string id = codec::Uuid::random().to_string();
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made shows up as a failed open below.
  std::filesystem::create_directories(folder, ec);
  const auto temporary = folder / core::reserved::make(core::reserved::kind::kWrite);
  // Mode 0600 keeps the file private to its owner, and O_CLOEXEC keeps the descriptor out of
  // spawned server processes.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return id;
  const std::string line = id + "\n";
  // A short write counts as failure. fsync runs before the rename, so the renamed file already
  // holds the whole line.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    // The err field carries the file's path, not an OS error text.
    log::get(log::kWebState).warn("could not keep the host id; this run uses a new one", {{"err", file.string()}});
  }
  return id;
}

}  // namespace

std::optional<SupabaseSettings> cloud_settings_from_environment() {
  auto url = variable("SUPABASE_URL");
  auto key = variable("SUPABASE_ANON_KEY");
  if (!url || !key) return std::nullopt;
  if (auto refusal = supabase::cloud_address_refusal(*url)) {
    log::get(log::kWebState).error("SUPABASE_URL is not used", {{"err", *refusal}});
    return std::nullopt;
  }
  return SupabaseSettings{std::move(*url), std::move(*key)};
}

core::Task<core::Result<std::shared_ptr<AppState>>> AppState::create(AppStateOptions options) {
  // The lock is taken before anything else. If it cannot be taken, nothing in the servers folder
  // has been read or written.
  if (!options.servers_lock) {
    const std::filesystem::path servers =
        options.servers_dir ? *options.servers_dir : platform::servers_dir(platform::app_data_dir());
    auto taken = ServersFolderLock::take(servers);
    if (!taken) co_return taken.error();
    options.servers_lock.emplace(std::move(*taken));
  }
  // The constructor is private, so std::make_shared cannot reach it and plain new is used.
  std::shared_ptr<AppState> state(new AppState());
  state->cloud_settings_ = cloud_settings_from_environment();
  if (!state->cloud_settings_) {
    log::get(log::kWebState).warn("SUPABASE_URL / SUPABASE_ANON_KEY not set — auth and multi-device sync are disabled");
  } else {
    state->cloud_http_ = std::make_shared<core::http::Client>();
    state->cloud_client =
        std::make_shared<supabase::SupabaseClient>(state->cloud_settings_->url, state->cloud_settings_->anon_key);
  }
  state->mdns_name = std::make_shared<supabase::AdvertisedHostName>();
  // The manager takes ownership of the folder lock for the rest of the run.
  state->manager_ = co_await ServerManager::create(std::move(*options.servers_lock), std::move(options.services),
                                                   std::move(options.manager));
  state->manager_->set_modrinth(std::make_shared<modrinth::ModrinthClient>());
  state->modrinth_ = std::make_shared<modrinth::ModrinthClient>();
  // Without a data folder, the id is new on every run.
  state->host_id_ = options.data_dir ? persistent_host_id(*options.data_dir) : codec::Uuid::random().to_string();
  co_return state;
}

core::Task<std::optional<std::string>> AppState::device_access_token() {
  // Readers share the lock, and each gets its own copy of the token.
  auto guard = co_await token_lock_.read();
  co_return device_token_;
}

core::Task<void> AppState::set_device_access_token(std::optional<std::string> token) {
  auto guard = co_await token_lock_.write();
  device_token_ = std::move(token);
}

core::Task<void> AppState::broadcast_servers() {
  auto servers = co_await manager_->list();
  // Each call sends the whole list, not just the changes.
  status_tx_.send(codec::write_compact(servers));
}

}  // namespace hq::server
