#pragma once
// The content routes of the API router (nested under /api): a server's
// installed content (GET /servers/:id/content), installs of a Modrinth
// version with its dependencies (POST /servers/:id/modrinth/install), updates
// of one file or of the whole mods folder (POST
// /servers/:id/modrinth/update-one and update-all), and the modpack and
// client-mods downloads (GET /servers/:id/content/export/mrpack and
// /export/client-mods), streamed from a temporary file.

#include "modrinth/client.hpp"
#include "server/manager/app_state.hpp"
#include "web/router.hpp"

#include <memory>

namespace hq::web::routes {

// With the application's Modrinth client for installs and the manager's own
// for everything else.
void add_content_routes(Router& api, std::shared_ptr<server::AppState> state);
void add_content_routes(Router& api, std::shared_ptr<server::ServerManager> manager,
                        std::shared_ptr<const modrinth::ModrinthClient> install_client);

}  // namespace hq::web::routes
