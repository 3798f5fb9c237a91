/*
 * Serves the server list, single records, deletion, the lifecycle operations, console commands and
 * the restart advice. Each route reads the path's id, converts it to a ServerId and asks the
 * manager. Delete, start, stop and restart then pass their outcome through published, which
 * broadcasts the server list before answering. A console command is refused when it holds a line
 * break, and otherwise goes through send_typed_command, whose optional text becomes the body of
 * the 200.
 */
#include "web/routes_servers.hpp"

#include "core/codec/codec.hpp"
#include "server/model/request_bodies.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;
using server::ServerId;

// Copies the sixteen bytes of the parsed UUID, in order, into the array that ServerId is built
// from.
ServerId to_server_id(const boost::uuids::uuid& uuid) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(uuid.begin(), uuid.end(), bytes.begin());
  return ServerId(bytes);
}

core::Result<server::CommandBody> parse_command(std::string_view text) {
  return codec::read_detailed<server::CommandBody>(text, codec::ReadOptions::request_body()).to_result();
}

// The list is published after the operation's locks are released and before
// the answer leaves.
core::Task<Response> published(const State& state, const core::Status& outcome, int ok) {
  // This is awaited even when the outcome is a failure, so a refused operation still publishes the
  // list as it left it.
  co_await state->broadcast_servers();
  co_return answer(outcome, ok);
}

core::Task<Response> list_servers(State state) {
  const std::vector<server::ServerInstance> servers = co_await state->manager()->list();
  co_return Response::json(codec::write_compact(servers));
}

core::Task<Response> get_server(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const std::optional<server::ServerInstance> found = co_await state->manager()->get(to_server_id(*id));
  // An unknown id answers 404 with no body; a malformed id has already been answered by
  // read_path_id.
  if (!found) co_return Response::empty(404);
  co_return Response::json(codec::write_compact(*found));
}

core::Task<Response> delete_server(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const core::Status removed = co_await state->manager()->remove(to_server_id(*id));
  co_return co_await published(state, removed, 204);
}

core::Task<Response> start_server(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  // The outcome starts as success, so only a failed start changes what published answers.
  core::Status outcome = core::success();
  {
    // The console subscription is dropped at once: the console socket makes its own.
    auto started = co_await state->manager()->start(to_server_id(*id));
    if (!started) outcome = started.error();
  }
  co_return co_await published(state, outcome, 202);
}

core::Task<Response> stop_server(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const core::Status stopped = co_await state->manager()->stop(to_server_id(*id));
  co_return co_await published(state, stopped, 202);
}

core::Task<Response> restart_server(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const core::Status restarted = co_await state->manager()->restart(to_server_id(*id));
  co_return co_await published(state, restarted, 202);
}

core::Task<Response> send_command(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_command;
  auto body = co_await read_json_body<server::CommandBody>(request, parse);
  if (!body) co_return body.response();
  std::string command = std::move(body->command);
  // Both CR and LF are refused, so neither a bare \r nor a \r\n pair can split the text into two
  // commands.
  if (command.find_first_of("\r\n") != std::string::npos) co_return Response::text(400, std::string(kMultilineCommand));
  auto sent = co_await state->manager()->send_typed_command(to_server_id(*id), std::move(command));
  // A refusal of send_typed_command is a 400 carrying its message.
  if (!sent) co_return Response::text(400, sent.error().message);
  // The success holds an optional text: when the command produced one, it is the plain-text body;
  // otherwise the 200 is empty.
  if (*sent) co_return Response::text(200, std::move(**sent));
  co_return Response::empty(200);
}

core::Task<Response> dismiss_restart_advisor(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  // This answers 204 whatever the id names, since the dismiss call returns nothing to check.
  co_await state->manager()->dismiss_restart_advice(to_server_id(*id));
  co_return Response::empty(204);
}

}  // namespace

void add_server_routes(Router& api, std::shared_ptr<server::AppState> state) {
  // The list route ignores the request, as it takes no id or query.
  api.get("/servers", [state](Request&) { return list_servers(state); });
  api.get("/servers/:id", [state](Request& request) { return get_server(state, request); });
  api.del("/servers/:id", [state](Request& request) { return delete_server(state, request); });
  api.post("/servers/:id/start", [state](Request& request) { return start_server(state, request); });
  api.post("/servers/:id/stop", [state](Request& request) { return stop_server(state, request); });
  api.post("/servers/:id/restart", [state](Request& request) { return restart_server(state, request); });
  api.post("/servers/:id/command", [state](Request& request) { return send_command(state, request); });
  api.post("/servers/:id/restart-advisor/dismiss",
           [state](Request& request) { return dismiss_restart_advisor(state, request); });
}

}  // namespace hq::web::routes
