#pragma once
// The web server task of the application: builds the routes over the shared
// state and serves them until the listener fails.

#include "core/broadcast.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hq::server {
class AppState;
class ServerManager;
}  // namespace hq::server

namespace hq::server::download {
class JavaRuntimes;
}  // namespace hq::server::download

namespace hq::web {

struct LiveSources;
class EmbeddedFiles;
class ServerControl;

struct StartOptions {
  // The per-user data folder (access key, cloud owner); none without one.
  std::optional<std::filesystem::path> data_dir;
  // The managed Java runtimes the manager's starts use; creation shares them.
  // None: creation keeps a set of its own over `data_dir`.
  std::shared_ptr<server::download::JavaRuntimes> java_runtimes;
  // The dashboard kept in the program; FRONTEND_DIST still replaces it.
  std::shared_ptr<const EmbeddedFiles> embedded_files;
  // Learns the port and stops the server; none serves for the whole process.
  std::shared_ptr<ServerControl> control;
};

// Starts the status poller, then binds and serves. Returns on a bind or serve
// failure, with its sentence, or once `options.control` has stopped it.
// What the live sockets follow: the manager's list, consoles and events, and
// `status` as the status channel.
std::shared_ptr<LiveSources> manager_live_sources(std::shared_ptr<server::ServerManager> manager,
                                                  core::BroadcastSender<std::string> status);

core::Task<core::Status> start_web_server(std::shared_ptr<server::AppState> state, StartOptions options);

}  // namespace hq::web
