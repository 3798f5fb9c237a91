#pragma once
// The server routes of the API router (nested under /api): the list of
// servers (GET /servers), one record (GET /servers/:id), deleting a server
// (DELETE /servers/:id), its lifecycle (POST /servers/:id/start, /stop and
// /restart), a console command (POST /servers/:id/command) and dismissing the
// restart advice (POST /servers/:id/restart-advisor/dismiss).
//
// Every delete, start, stop and restart publishes the server list on the
// status channel once the operation has ended and before it answers, also
// when it failed, so open dashboards see the new state first.

#include "server/manager/app_state.hpp"
#include "web/router.hpp"

#include <memory>
#include <string_view>

namespace hq::web::routes {

// Refused before it reaches the console: the server would take each line as
// a command of its own.
inline constexpr std::string_view kMultilineCommand = "a console command must be a single line";

void add_server_routes(Router& api, std::shared_ptr<server::AppState> state);

}  // namespace hq::web::routes
