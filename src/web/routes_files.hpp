#pragma once
// The file browser's routes of the API router (nested under /api):
//   GET    /servers/:id/files?path=        the folder's entries, folders first
//   DELETE /servers/:id/files?path=        a file, or a folder with its content
//   GET    /servers/:id/files/download?path=  the file as an attachment
//   POST   /servers/:id/files/upload?dir=  multipart: one file per part
//   POST   /servers/:id/files/enabled      {"path","enabled"} -> {"new_name"}
//   POST   /servers/:id/files/reveal       {"path"}: shown in the file manager
//   GET    /servers/:id/folder             {"path"} of the server folder
//   POST   /servers/:id/folder             the folder opened in the file manager
// Every refusal of the manager is a 400 with its sentence.

#include "server/manager/app_state.hpp"
#include "web/router.hpp"
#include "web/upload_limits.hpp"

#include <memory>

namespace hq::web::routes {

void add_file_routes(Router& api, std::shared_ptr<server::AppState> state,
                     UploadLimits limits = UploadLimits::from_environment());

}  // namespace hq::web::routes
