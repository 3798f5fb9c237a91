/*
 * Serves a server's settings patch, its LAN switch and its network check. The patch goes to the
 * manager, which returns the updated record, answered as JSON, or a failure, answered as a 400
 * with its message. The network check first fetches the server and runs the direct-connect probe
 * on it; network_check_answer then turns the configuration and the probe's result into two
 * methods, direct and relay, in that order. network_check returns either those methods or a
 * failure with a status and message, which the route writes as text.
 */
#include "web/routes_settings.hpp"

#include "core/codec/codec.hpp"
#include "server/manager/network_task.hpp"
#include "server/model/request_bodies.hpp"
#include "server/model/server_config.hpp"
#include "web/live_channels.hpp"

#include <fmt/format.h>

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
  // Any error of update_settings answers 400 with its message; a success carries the record the
  // manager returned.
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
  // The variant holds either a failure, written as plain text with its own status, or the
  // response; the std::get below cannot throw because the failure case has already returned.
  if (const auto* failure = std::get_if<NetworkCheckFailure>(&result)) {
    co_return Response::text(failure->status, failure->message);
  }
  co_return Response::json(codec::write_compact(std::get<NetworkCheckResponse>(result)));
}

}  // namespace

NetworkCheckResponse network_check_answer(const server::ServerConfig& config, const server::DirectCheck& direct) {
  // The direct method starts as failed with no detail. Exactly one of the three branches below
  // fills the detail, and only a reachable address turns the status to ok.
  NetworkCheckMethod direct_method{"direct", "Direct Connect (IPv4)", "failed", std::nullopt};
  if (!direct.public_address) {
    direct_method.detail =
        "Could not determine this network's public IPv4 — every external lookup service was unreachable";
  } else if (direct.reachable) {
    direct_method.status = "ok";
    // For example, port 25565 reachable and mapped reads "<address>:25565 — via UPnP, confirmed
    // reachable from the open internet"; without a mapping, the middle reads "Manual Port
    // Forwarding detected".
    direct_method.detail = fmt::format("{}:{} — {}, confirmed reachable from the open internet",
                                       *direct.public_address, config.port,
                                       direct.mapped ? "via UPnP" : "Manual Port Forwarding detected");
  } else {
    // The parenthesis depends on mapped: after a successful mapping it points to an OS-level
    // firewall, and without one it says UPnP isn't available.
    direct_method.detail = fmt::format(
        "{}:{} didn't respond — forward this port on your router (UPnP{}, or a manual static rule)",
        *direct.public_address, config.port,
        direct.mapped ? " already succeeded but the port still isn't answering — check any OS-level firewall too"
                      : " isn't available on this router");
  }

  // Relay applies to Bedrock servers and to javageyser servers that have a bedrock port. Any other
  // edition, and javageyser without a bedrock port, gets "unsupported".
  const bool relay = config.edition == server::Edition::bedrock ||
                     (config.edition == server::Edition::javageyser && config.bedrock_port.has_value());
  NetworkCheckMethod relay_method{"relay", "Tessary Relay", relay ? "ok" : "unsupported", std::nullopt};
  relay_method.detail = relay ? "Always available as Bedrock's fallback once direct connect isn't reachable — no "
                                "address is shown to players directly"
                              : "Java doesn't need this — Direct Connect above already covers it";

  NetworkCheckResponse response;
  response.methods.push_back(std::move(direct_method));
  response.methods.push_back(std::move(relay_method));
  return response;
}

core::Task<NetworkCheckResult> network_check(std::shared_ptr<server::AppState> state, server::ServerId id) {
  auto found = co_await state->manager()->get(id);
  // An unknown id ends here with 404, before any probe runs.
  if (!found) co_return NetworkCheckFailure{404, "no such server"};
  // The config is copied before found is moved into the probe, because network_check_answer still
  // needs it.
  const server::ServerConfig config = found->config;
  const server::DirectCheck direct = co_await server::check_direct_connect(*state->manager(), std::move(*found));
  co_return network_check_answer(config, direct);
}

void add_settings_routes(Router& api, std::shared_ptr<server::AppState> state) {
  api.patch("/servers/:id/settings", [state](Request& request) { return update_settings(state, request); });
  api.post("/servers/:id/lan", [state](Request& request) { return set_lan(state, request); });
  api.post("/servers/:id/network-check", [state](Request& request) { return network_check_route(state, request); });
}

}  // namespace hq::web::routes
