/*
 * Registers the three backup routes and turns each request into one call on the state's server
 * manager. Each handler first reads the :id path segment and converts the UUID into a ServerId;
 * the timed restore also parses a JSON body. A bad id or body answers with the reader's own
 * response before the manager is reached. A manager refusal becomes a 400 with its message, and a
 * success is written as compact JSON, with both restores going through RestoreAnswer.
 */
#include "web/routes_backups.hpp"

#include "core/codec/codec.hpp"
#include "server/model/request_bodies.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;
using server::ServerId;

// The answer of both restores.
struct RestoreAnswer {
  std::uint64_t archives_applied = 0;
};

inline auto describe(codec::tag_t<RestoreAnswer>) {
  return codec::record<RestoreAnswer>("RestoreAnswer",
                                      codec::field("archives_applied", &RestoreAnswer::archives_applied));
}

// Copies the UUID's 16 bytes in order into the array, which a boost UUID always fills exactly, and
// builds the ServerId from them.
ServerId to_server_id(const boost::uuids::uuid& uuid) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(uuid.begin(), uuid.end(), bytes.begin());
  return ServerId(bytes);
}

// Reads with the request-body options and turns the detailed outcome into a plain Result, the
// shape read_json_body expects from its parser.
core::Result<server::RestoreBody> parse_restore(std::string_view text) {
  return codec::read_detailed<server::RestoreBody>(text, codec::ReadOptions::request_body()).to_result();
}

// Shared by both restores: an error becomes a 400 with its message, and a count of 3 becomes
// {"archives_applied":3}.
Response restored(const core::Result<std::uint64_t>& applied) {
  if (!applied) return Response::text(400, applied.error().message);
  return Response::json(codec::write_compact(RestoreAnswer{*applied}));
}

core::Task<Response> list_backups(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto listing = co_await state->manager()->list_backups(to_server_id(*id));
  if (!listing) co_return Response::text(400, listing.error().message);
  co_return Response::json(codec::write_compact(*listing));
}

core::Task<Response> restore_backup(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_restore;
  auto body = co_await read_json_body<server::RestoreBody>(request, parse);
  if (!body) co_return body.response();
  // up_to is handed over as parsed, a null included, so how far back to go is decided by the
  // manager alone.
  const auto applied = co_await state->manager()->restore_backup(to_server_id(*id), body->up_to);
  co_return restored(applied);
}

core::Task<Response> restore_emergency_backup(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto applied = co_await state->manager()->restore_emergency_backup(to_server_id(*id));
  co_return restored(applied);
}

}  // namespace

void add_backup_routes(Router& api, std::shared_ptr<server::AppState> state) {
  api.get("/servers/:id/backups", [state](Request& request) { return list_backups(state, request); });
  api.post("/servers/:id/backups/restore", [state](Request& request) { return restore_backup(state, request); });
  api.post("/servers/:id/backups/restore-emergency",
           [state](Request& request) { return restore_emergency_backup(state, request); });
}

}  // namespace hq::web::routes
