#pragma once
// The content routes of the API router (nested under /api): a server's
// installed content (GET /servers/:id/content), installs of a Modrinth
// version with its dependencies (POST /servers/:id/modrinth/install), updates
// of one file or of the whole mods folder (POST
// /servers/:id/modrinth/update-one and update-all), and the modpack and
// client-mods downloads (GET /servers/:id/content/export/mrpack and
// /export/client-mods), streamed from a temporary file.
//
// The listing's and the exports' Modrinth look-ups take places of their
// kind's share of the manager (core/outside_shares.hpp) and end with their
// client; installs and updates take places of the transfers' share and go on
// when their client leaves. All of them end within the shares' bounds. A
// failed install or update of a registered server is also told on the events
// channel: {"message":…,"server_id":…,"type":"content_failed"}; so is an
// install that went on without a required dependency it could not fetch,
// whose answer then carries that sentence as `message` beside
// `installed_files`. An install or update whose server was deleted meanwhile
// answers 404 "no such server" and tells nothing; one whose server folder is
// missing fails with the sentence a start gives for it. Neither makes a
// server folder.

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
