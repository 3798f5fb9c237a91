#pragma once
// The embedded HTTP and WebSocket server: one listener, each connection its
// own task, request headers read within a time limit, bodies read only when a
// handler asks for them, files streamed in 64 KiB chunks.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "web/access.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hq::web {

inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::size_t kDefaultMaxConnections = 512;
inline constexpr std::size_t kDefaultLoopbackReserve = 64;
inline constexpr std::size_t kDefaultMaxConnectionsPerPeer = 64;

// 8080, or the port in HOLLOWQUILL_PORT (for tests and development).
std::uint16_t port_from_environment();

// 512, or the number in HOLLOWQUILL_MAX_CONNECTIONS.
std::size_t max_connections_from_environment();

// 64, or the number in HOLLOWQUILL_MAX_CONNECTIONS_PER_PEER.
std::size_t max_connections_per_peer_from_environment();

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = kDefaultPort;  // 0: any free port
  // A connection that has not sent a whole request head in this time is closed.
  std::chrono::milliseconds header_timeout{30'000};
  // The same for a keyless connection: one from another address that has not
  // yet shown the access key (or a token of the account that registered this
  // host) in a request.
  std::chrono::milliseconds keyless_header_timeout{10'000};
  // A request body that a handler reads must keep arriving: a pause this long
  // ends the read and the connection.
  std::chrono::milliseconds body_timeout{30'000};
  // An answer whose client takes none of its bytes for this long ends the
  // connection (and frees what the answer holds, such as a download's file).
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections and sockets at most. A new connection that finds no
  // place closes the oldest keyless connection waiting for a request head
  // (else the oldest keyless one still sending an answer) to take its place;
  // without one, the new connection is closed at once (logged at most once a
  // minute).
  std::size_t max_connections = kDefaultMaxConnections;
  // Places of `max_connections` that only connections from this machine
  // (loopback) may take, so that its owner is served however many others are
  // open; at most half of `max_connections`. Keyless connections take at most
  // half of the other places, so that keyed devices always find some.
  std::size_t loopback_reserve = kDefaultLoopbackReserve;
  // Open connections and sockets from one address other than loopback at
  // most; one beyond them is closed at once.
  std::size_t max_connections_per_peer = kDefaultMaxConnectionsPerPeer;
  // The dashboard's files; nothing serves the notice.
  std::optional<std::filesystem::path> frontend_dir;
  // The dashboard kept in the program, served when `frontend_dir` is none.
  std::shared_ptr<const EmbeddedFiles> embedded_files;
};

class WebServer {
 public:
  WebServer(core::Executor executor, Router router, std::shared_ptr<AccessControl> access, ServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts listening; gives the bound port.
  core::Result<std::uint16_t> bind();
  // Accepts connections until stop().
  core::Task<void> serve();
  // Closes the listener and every open connection; returns at once.
  void stop();
  // After stop(): waits until every connection and socket, and everything
  // they own, is gone; false when `limit` passed first. Call it before the
  // run time stops, from a thread that is not one of its workers.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// How the owner of run_web_server learns that it listens and stops it, from
// any thread.
class ServerControl {
 public:
  // Called once the listener is bound, with its port, on a run-time worker.
  std::function<void(std::uint16_t port)> on_listening;

  // Closes the listener and every open connection and socket; run_web_server
  // then returns. Before the server has bound, it is stopped as soon as it does.
  void stop();
  // After stop(): waits until every connection and everything it owns is
  // gone; false when `limit` passed first. Not from a run-time worker.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  friend core::Task<core::Status> run_web_server(Router, std::shared_ptr<AccessControl>, ServerOptions,
                                                 std::shared_ptr<ServerControl>);
  // False when stop() came first: the server is stopped at once.
  bool attach(std::shared_ptr<WebServer> server);

  std::mutex mutex_;
  bool stop_requested_ = false;
  std::shared_ptr<WebServer> server_;
};

// Raises the soft open-file limit to the hard one, binds, logs "Hollowquill dashboard listening on http://0.0.0.0:<port>" and
// serves until `control` stops it (without one, for the rest of the process);
// returns the bind error, or success after a stop.
core::Task<core::Status> run_web_server(Router router, std::shared_ptr<AccessControl> access, ServerOptions options,
                                        std::shared_ptr<ServerControl> control = nullptr);

}  // namespace hq::web
