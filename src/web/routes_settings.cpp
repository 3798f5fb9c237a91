#include "web/routes_settings.hpp"

#include "core/codec/codec.hpp"
#include "server/model/request_bodies.hpp"
#include "server/model/server_config.hpp"
#include "web/live_channels.hpp"

#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;

core::Result<server::ServerConfigPatch> parse_patch(std::string_view text) {
  return codec::read_detailed<server::ServerConfigPatch>(text, codec::ReadOptions::request_body()).to_result();
}

core::Result<server::ToggleBody> parse_toggle(std::string_view text) {
  return codec::read_detailed<server::ToggleBody>(text, codec::ReadOptions::request_body()).to_result();
}

core::Task<Response> update_settings(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_patch;
  auto body = co_await read_json_body<server::ServerConfigPatch>(request, parse);
  if (!body) co_return body.response();
  server::ServerConfigPatch patch = std::move(*body);
  auto updated = co_await state->manager()->update_settings(to_server_id(*id), std::move(patch));
  if (!updated) co_return Response::text(400, updated.error().message);
  co_return Response::json(codec::write_compact(*updated));
}

core::Task<Response> set_lan(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_toggle;
  auto body = co_await read_json_body<server::ToggleBody>(request, parse);
  if (!body) co_return body.response();
  const core::Status switched = co_await state->manager()->set_lan_open(to_server_id(*id), body->enabled);
  co_return answer(switched, 200);
}

core::Task<Response> network_check_route(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  NetworkCheckResult result = co_await network_check(state, to_server_id(*id));
  if (const auto* failure = std::get_if<NetworkCheckFailure>(&result)) {
    co_return Response::text(failure->status, failure->message);
  }
  co_return Response::json(codec::write_compact(std::get<NetworkCheckResponse>(result)));
}

}  // namespace

core::Task<NetworkCheckResult> network_check(std::shared_ptr<server::AppState> state, server::ServerId id) {
  const auto found = co_await state->manager()->get(id);
  if (!found) co_return NetworkCheckFailure{404, "no such server"};
  co_return NetworkCheckResponse{};
}

void add_settings_routes(Router& api, std::shared_ptr<server::AppState> state) {
  api.patch("/servers/:id/settings", [state](Request& request) { return update_settings(state, request); });
  api.post("/servers/:id/lan", [state](Request& request) { return set_lan(state, request); });
  api.post("/servers/:id/network-check", [state](Request& request) { return network_check_route(state, request); });
}

}  // namespace hq::web::routes
