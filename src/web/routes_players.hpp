#pragma once
// The player routes of the API router (nested under /api):
// GET /servers/:id/players lists who is online, who has played before (most
// recently seen first), who waits for a join decision, and the server's
// operator, allow and ban lists; POST /servers/:id/players/action carries out
// one player action as a console command of the running server; POST
// /servers/:id/players/join-request admits or declines a player whom the
// private server turned away.
//
// A name goes into a console command only when it is a valid player name of
// the server's edition, so it can never carry a second command.

#include "server/manager/app_state.hpp"
#include "web/router.hpp"

#include <memory>

namespace hq::web::routes {

void add_player_routes(Router& api, std::shared_ptr<server::AppState> state);

}  // namespace hq::web::routes
