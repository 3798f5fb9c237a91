#pragma once
// The per-server settings routes of the API router (nested under /api):
// PATCH /servers/:id/settings applies a settings patch and answers the record
// as it stood right after it; POST /servers/:id/lan switches a Java server
// between listening on every interface and on this machine only; POST
// /servers/:id/network-check tells how players can reach the server.
// None of them publishes the server list: the status poller's next pass does.

#include "core/codec/describe.hpp"
#include "core/runtime.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/services.hpp"
#include "web/router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hq::web::routes {

// One way players may reach the server and how it fared.
struct NetworkCheckMethod {
  std::string id;      // "direct" or "relay"
  std::string label;   // "Direct Connect (IPv4)" or "Tessary Relay"
  std::string status;  // "ok", "failed" or "unsupported"
  std::optional<std::string> detail;
};

struct NetworkCheckResponse {
  std::vector<NetworkCheckMethod> methods;
};

// A check that could not run: the status and sentence to answer with.
struct NetworkCheckFailure {
  int status = 400;
  std::string message;
};

using NetworkCheckResult = std::variant<NetworkCheckResponse, NetworkCheckFailure>;

inline auto describe(codec::tag_t<NetworkCheckMethod>) {
  using R = NetworkCheckMethod;
  return codec::record<R>("NetworkCheckMethod", codec::field("id", &R::id), codec::field("label", &R::label),
                          codec::field("status", &R::status), codec::field("detail", &R::detail));
}
inline auto describe(codec::tag_t<NetworkCheckResponse>) {
  return codec::record<NetworkCheckResponse>("NetworkCheckResponse",
                                             codec::field("methods", &NetworkCheckResponse::methods));
}

// The answer of a network check from its direct-connection half: "direct"
// first, then "relay", which depends on the edition alone.
NetworkCheckResponse network_check_answer(const server::ServerConfig& config, const server::DirectCheck& direct);

// The network check of one server: 404 "no such server" for an id that is not
// registered; every network failure is part of the answer.
core::Task<NetworkCheckResult> network_check(std::shared_ptr<server::AppState> state, server::ServerId id);

void add_settings_routes(Router& api, std::shared_ptr<server::AppState> state);

}  // namespace hq::web::routes
