/*
 * Handles downloading, uploading and deleting a server's world by passing each request to the
 * manager held in the shared AppState. Download looks the server up first, for its name and a 404,
 * and then streams the manager's exported file as a ZIP attachment. Upload checks disk room
 * against any announced length before handing a multipart reader to the manager's import. Only the
 * upload route gets a body limit, taken from the world upload limit.
 */
#include "web/routes_world.hpp"

#include "server/files/world_archive.hpp"
#include "web/content_disposition.hpp"
#include "web/live_channels.hpp"
#include "web/multipart.hpp"

#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;

core::Task<Response> download_world(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto server_id = to_server_id(*id);
  // Looking the server up before exporting is what turns an unknown id into a 404 rather than the
  // manager's 400, and it supplies the config name for the file name.
  const auto server = co_await state->manager()->get(server_id);
  if (!server) co_return Response::text(404, "no such server");
  auto exported = co_await state->manager()->export_world(server_id);
  if (!exported) co_return Response::text(400, exported.error().message);
  Response response(200);
  response.headers.set("content-type", "application/zip");
  response.headers.set("content-disposition",
                       attachment_disposition(server::files::world_download_name(server->config.name)));
  // release() passes ownership of the exported descriptor to the FileBody, which is sent from
  // offset 0 for the exported size.
  response.file = std::make_shared<FileBody>(exported->fd.release(), 0, exported->size);
  co_return response;
}

core::Task<Response> upload_world(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto boundary = read_multipart_boundary(request);
  if (!boundary) co_return boundary.response();
  // An upload that would leave the disk below the import's floor is refused
  // before any of it is written.
  // (A chunked body is held to the floor while it is written.)
  if (const auto bytes = announced_length(request)) {
    // The room check runs only when a length was announced and the id is registered. Otherwise the
    // request goes straight on to import_world, and answer() turns whatever it returns into the
    // response.
    const auto server = co_await state->manager()->get(to_server_id(*id));
    if (server) {
      if (auto room = server::files::check_room_for_upload(server->dir, *bytes); !room) {
        co_return Response::text(400, room.error().message);
      }
    }
  }
  MultipartReader parts(request, *boundary);
  co_return answer(co_await state->manager()->import_world(to_server_id(*id), parts));
}

core::Task<Response> delete_world(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  co_return answer(co_await state->manager()->delete_world(to_server_id(*id)));
}

}  // namespace

void add_world_routes(Router& api, std::shared_ptr<server::AppState> state, UploadLimits limits) {
  api.get("/servers/:id/world/download", [state](Request& request) { return download_world(state, request); });
  api.post("/servers/:id/world/upload", [state](Request& request) { return upload_world(state, request); },
           RouteOptions{.body_limit = limits.world});
  api.del("/servers/:id/world", [state](Request& request) { return delete_world(state, request); });
}

}  // namespace hq::web::routes
