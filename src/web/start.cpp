/*
 * Assembles the dashboard's web server from the application state. It picks the access-key folder,
 * loads or makes the key, fills ServerOptions from the environment and the embedded files, builds
 * the API router and the live-channel router, and hands them to run_web_server.
 * manager_live_sources adapts the server manager into the callbacks the live sockets use. The
 * status poller is started before the key and the routes are set up.
 */
#include "web/start.hpp"

#include "core/codec/write.hpp"
#include "core/endpoints.hpp"
#include "core/log.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/status_poller.hpp"
#include "web/access.hpp"
#include "web/live_channels.hpp"
#include "web/router.hpp"
#include "server/manager/create.hpp"
#include "web/routes_ai.hpp"
#include "web/routes_create.hpp"
#include "web/routes_host.hpp"
#include "web/routes_modrinth.hpp"
#include "web/routes_backups.hpp"
#include "web/routes_content.hpp"
#include "web/routes_servers.hpp"
#include "web/routes_settings.hpp"
#include "web/routes_players.hpp"
#include "web/routes_files.hpp"
#include "web/routes_world.hpp"
#include "web/routes_icon.hpp"
#include "web/routes_system.hpp"
#include "web/token_verifier_http.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"

namespace hq::web {
namespace {

// The access key lives in the data folder; without one, in the servers
// folder's fallback next to the working directory.
std::filesystem::path access_folder(const StartOptions& options) {
  if (options.data_dir) return *options.data_dir;
  std::error_code ec;
  // current_path(ec) gives an empty path on failure, so the folder then becomes the relative path
  // hollowquill-data.
  return std::filesystem::current_path(ec) / "hollowquill-data";
}

}  // namespace

std::shared_ptr<LiveSources> manager_live_sources(std::shared_ptr<server::ServerManager> manager,
                                                  core::BroadcastSender<std::string> status) {
  // Each callback captures the manager's shared pointer, so the manager lives as long as any copy
  // of these sources.
  auto sources = std::make_shared<LiveSources>(std::move(status), manager->events());
  sources->server_list = [manager]() -> core::Task<std::optional<std::string>> {
    // The list is encoded anew on each call, so it reflects the servers at the time of that call.
    const auto servers = co_await manager->list();
    co_return codec::write_compact(servers);
  };
  sources->subscribe_console = [manager](codec::Uuid id) {
    return manager->subscribe_console(id, server::kConsoleHistory);
  };
  sources->starts = manager->starts();
  sources->send_command = [manager](codec::Uuid id, std::string text) {
    return manager->send_typed_command(id, std::move(text));
  };
  return sources;
}

core::Task<core::Status> start_web_server(std::shared_ptr<server::AppState> state, StartOptions options) {
  server::start_status_poller(state);

  const auto folder = access_folder(options);
  std::error_code ec;
  // The error code absorbs a failure here, so nothing is thrown; a folder that cannot be made
  // surfaces as the error from load_or_create below.
  std::filesystem::create_directories(folder, ec);
  auto key = AccessKey::load_or_create(folder);
  if (!key) {
    // Still safe: other devices cannot pair until the key can be kept.
    log::get(log::kWeb).error("could not keep the access key; other devices cannot pair this session",
                             {{"err", key.error().message}});
  }
  std::shared_ptr<TokenVerifier> verifier;
  if (state->cloud_settings()) verifier = std::make_shared<HttpTokenVerifier>(*state->cloud_settings());
  // When loading failed, AccessKey::generate() supplies a key for this run, so AccessControl is
  // always built with one; the verifier stays null without cloud settings.
  auto access = std::make_shared<AccessControl>(key ? std::move(*key) : AccessKey::generate(), folder, verifier);

  ServerOptions serve;
  serve.port = port_from_environment();
  serve.max_connections = max_connections_from_environment();
  serve.max_connections_per_peer = max_connections_per_peer_from_environment();
  serve.embedded_files = options.embedded_files;
  // With a non-empty embedded dashboard only FRONTEND_DIST may replace it; otherwise every
  // candidate folder is searched. A none result leaves the embedded files in use, or the notice
  // when there are none.
  serve.frontend_dir = serve.embedded_files && !serve.embedded_files->empty()
                           ? resolve_frontend_override(frontend_search_from_process())
                           : resolve_frontend_dir();

  auto system = std::make_shared<routes::SystemContext>();
  system->cloud = state->cloud_settings();
  if (!core::endpoints().avatar.empty()) system->avatar_url = core::endpoints().avatar;
  system->access = access;
  // This is the port asked for, which is 0 when any free port is wanted; the bound port is known
  // only after bind.
  system->dashboard_port = serve.port;
  system->mdns_name = state->mdns_name;
  system->shares = state->manager()->outside_shares();
  auto creation = std::make_shared<server::CreateServices>();
  creation->runtimes = options.java_runtimes;
  // Without shared runtimes, creation makes its own over data_dir and its settings; the system
  // routes see the same set either way.
  if (!creation->runtimes) {
    creation->runtimes = std::make_shared<server::download::JavaRuntimes>(options.data_dir, creation->settings);
  }
  system->runtimes = creation->runtimes;

  Router api;
  routes::add_system_routes(api, system);
  routes::add_host_routes(api, routes::system_host_context(state, access, serve.port));
  routes::add_ai_routes(api, std::make_shared<routes::ModelDownloader>());
  routes::add_create_route(api, state, creation);
  routes::add_server_routes(api, state);
  routes::add_backup_routes(api, state);
  routes::add_settings_routes(api, state);
  routes::add_player_routes(api, state);
  routes::add_file_routes(api, state);
  routes::add_world_routes(api, state);
  routes::add_icon_routes(api, state);
  routes::add_modrinth_routes(api, state->modrinth(), state->manager()->outside_shares());
  routes::add_content_routes(api, state);
  Router ws;
  add_live_channels(ws, manager_live_sources(state->manager(), state->status()));
  // API handlers sit under /api and the live channels under /ws, in one root router.
  Router root;
  root.nest("/api", api);
  root.nest("/ws", ws);

  // Everything is moved in; the task ends when run_web_server returns, on a bind error or after
  // the control stops it.
  co_return co_await run_web_server(std::move(root), std::move(access), std::move(serve), std::move(options.control));
}

}  // namespace hq::web
