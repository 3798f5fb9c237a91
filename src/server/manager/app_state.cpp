#include "server/manager/app_state.hpp"

#include "core/codec/codec.hpp"
#include "core/log.hpp"
#include "modrinth/client.hpp"
#include "platform/data_dirs.hpp"
#include "platform/utf8.hpp"

#include <cstdlib>
#include <system_error>

namespace hq::server {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<SupabaseSettings> cloud_settings_from_environment() {
  auto url = variable("SUPABASE_URL");
  auto key = variable("SUPABASE_ANON_KEY");
  if (!url || !key) return std::nullopt;
  return SupabaseSettings{std::move(*url), std::move(*key)};
}

core::Task<std::shared_ptr<AppState>> AppState::create(AppStateOptions options) {
  std::shared_ptr<AppState> state(new AppState());
  const std::filesystem::path servers =
      options.servers_dir ? *options.servers_dir : platform::servers_dir(platform::app_data_dir());
  {
    std::error_code ignored;
    std::filesystem::create_directories(servers, ignored);
  }
  state->cloud_settings_ = cloud_settings_from_environment();
  if (!state->cloud_settings_) {
    log::get(log::kWebState).warn("SUPABASE_URL / SUPABASE_ANON_KEY not set — auth and multi-device sync are disabled");
  } else {
    state->cloud_http_ = std::make_shared<core::http::Client>();
  }
  state->manager_ =
      co_await ServerManager::create(servers, std::move(options.services), std::move(options.manager));
  state->manager_->set_modrinth(std::make_shared<modrinth::ModrinthClient>());
  state->modrinth_ = std::make_shared<modrinth::ModrinthClient>();
  state->host_id_ = codec::Uuid::random().to_string();
  co_return state;
}

core::Task<std::optional<std::string>> AppState::device_access_token() {
  auto guard = co_await token_lock_.read();
  co_return device_token_;
}

core::Task<void> AppState::set_device_access_token(std::optional<std::string> token) {
  auto guard = co_await token_lock_.write();
  device_token_ = std::move(token);
}

core::Task<void> AppState::broadcast_servers() {
  auto servers = co_await manager_->list();
  status_tx_.send(codec::write_compact(servers));
}

}  // namespace hq::server
