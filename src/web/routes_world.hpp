#pragma once
// The world routes of the API router (nested under /api):
//   GET    /servers/:id/world/download  the world folders and player lists as
//                                       one ZIP archive (404 for an unknown id)
//   POST   /servers/:id/world/upload    multipart: the last part's archive
//                                       replaces the world of a stopped server
//   DELETE /servers/:id/world           removes the world folders of a stopped
//                                       server
// Every refusal of the manager is a 400 with its sentence.

#include "server/manager/app_state.hpp"
#include "web/router.hpp"
#include "web/upload_limits.hpp"

#include <memory>

namespace hq::web::routes {

void add_world_routes(Router& api, std::shared_ptr<server::AppState> state,
                      UploadLimits limits = UploadLimits::from_environment());

}  // namespace hq::web::routes
