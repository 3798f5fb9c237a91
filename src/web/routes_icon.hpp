#pragma once
// The server icon routes of the API router (nested under /api):
//   GET  /servers/:id/icon  the stored bytes (404 with no body when there are
//                           none), never cached without asking again
//   POST /servers/:id/icon  multipart: the last part, at most 5,242,880 bytes,
//                           becomes the icon

#include "server/manager/app_state.hpp"
#include "web/router.hpp"

#include <memory>

namespace hq::web::routes {

void add_icon_routes(Router& api, std::shared_ptr<server::AppState> state);

}  // namespace hq::web::routes
