/*
 * Reads and replaces a server's icon through the manager. The GET answer carries the stored bytes
 * as an opaque octet stream that browsers must revalidate and may not sniff. The POST reads every
 * multipart part in turn and hands only the last one to the manager, whose verdict becomes the
 * answer.
 */
#include "web/routes_icon.hpp"

#include "web/live_channels.hpp"
#include "web/multipart.hpp"

#include <optional>
#include <string>
#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;

// One part of the largest icon and its framing.
constexpr std::size_t kIconBodyLimit = 5 * 1024 * 1024 + 64 * 1024;

core::Task<Response> get_icon(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto icon = co_await state->manager()->read_icon(to_server_id(*id));
  // When the manager returns no icon, the answer is 404 with no body.
  if (!icon) co_return Response::empty(404);
  Response response(200);
  response.headers.set("content-type", "application/octet-stream");
  response.headers.set("cache-control", "no-cache");
  response.headers.set("x-content-type-options", "nosniff");
  response.body = std::move(*icon);
  co_return response;
}

core::Task<Response> upload_icon(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto boundary = read_multipart_boundary(request);
  if (!boundary) co_return boundary.response();
  MultipartReader parts(request, *boundary);
  std::optional<std::string> last;
  for (;;) {
    auto part = co_await parts.next_part();
    if (!part) co_return Response::text(400, part.error().message);
    if (!*part) break;
    auto content = co_await parts.read_part();
    if (!content) co_return Response::text(400, content.error().message);
    // Each part overwrites the one before, so earlier parts are read in full but dropped.
    last = std::move(*content);
  }
  // A body whose parts end before any part was read reaches here with nothing kept.
  if (!last) co_return Response::text(400, "no file uploaded");
  co_return answer(co_await state->manager()->set_icon(to_server_id(*id), std::move(*last)));
}

}  // namespace

void add_icon_routes(Router& api, std::shared_ptr<server::AppState> state) {
  api.get("/servers/:id/icon", [state](Request& request) { return get_icon(state, request); });
  api.post("/servers/:id/icon", [state](Request& request) { return upload_icon(state, request); },
           RouteOptions{.body_limit = kIconBodyLimit});
}

}  // namespace hq::web::routes
