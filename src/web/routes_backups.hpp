#pragma once
// The backup routes of the API router (nested under /api): a server's archive
// listing (GET /servers/:id/backups), a restore up to a chosen time (POST
// /servers/:id/backups/restore, body {"up_to": time or null}) and a restore up
// to the newest emergency archive (POST /servers/:id/backups/restore-emergency,
// any body ignored). Restores answer {"archives_applied": n}; every refusal of
// the manager is a 400 with its sentence. None of them publishes anything.

#include "server/manager/app_state.hpp"
#include "web/router.hpp"

#include <memory>

namespace hq::web::routes {

void add_backup_routes(Router& api, std::shared_ptr<server::AppState> state);

}  // namespace hq::web::routes
