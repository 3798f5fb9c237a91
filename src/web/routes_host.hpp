#pragma once
// The host registration route (nested under /api): POST
// /host/register-device with {"access_token": text} puts this host's row into
// the cloud host registry and keeps the token for the discovery task's
// heartbeat. It answers 200 with no body; 503 "Supabase is not configured on
// this host" without cloud settings; 502 with the registry's or the
// transport's sentence when the row is not accepted; 400 for a token with
// control characters. The first account to register from a trusted request
// owns the host; another account's token is refused with 403 "this host
// belongs to another account".

#include "server/manager/app_state.hpp"
#include "web/access.hpp"
#include "web/router.hpp"

#include <functional>
#include <memory>
#include <string>

namespace hq::web::routes {

struct HostContext {
  std::shared_ptr<server::AppState> state;
  std::shared_ptr<AccessControl> access;
  std::uint16_t port = 8080;
  // The local IPv4 address, or why there is none.
  std::function<core::Result<std::string>()> local_ipv4;
  std::function<std::string()> computer_name;
};

// The context with the system's own look-ups.
std::shared_ptr<HostContext> system_host_context(std::shared_ptr<server::AppState> state,
                                                 std::shared_ptr<AccessControl> access, std::uint16_t port);

void add_host_routes(Router& api, std::shared_ptr<HostContext> context);

}  // namespace hq::web::routes
