/*
 * Serves a server's files over the API router: listing, deletion, download, multipart upload,
 * enabling and disabling, revealing, and the server folder. Each handler reads the :id segment and
 * the targeted entry, taken from a query (path or id, or dir and dir_id for uploads) or from a
 * JSON body. It then hands the work to the server manager. Write refusals go through
 * refused_write, which gives 404 only while a deletion holds the server's guard. Other refusals
 * are 400 with their sentence. Downloads and the folder routes build their responses from what the
 * manager returns.
 */
#include "web/routes_files.hpp"

#include "core/codec/codec.hpp"
#include "server/files/file_ops.hpp"
#include "server/model/request_bodies.hpp"
#include "web/content_disposition.hpp"
#include "web/entry_query.hpp"
#include "web/live_channels.hpp"
#include "web/multipart.hpp"
#include "platform/utf8.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;

// The name as text (bytes that are not UTF-8 as U+FFFD, as listings show them).
struct NewNameAnswer {
  std::string new_name;
};

inline auto describe(codec::tag_t<NewNameAnswer>) {
  return codec::record<NewNameAnswer>("NewNameAnswer", codec::field("new_name", &NewNameAnswer::new_name));
}

struct FolderAnswer {
  std::string path;
};

inline auto describe(codec::tag_t<FolderAnswer>) {
  return codec::record<FolderAnswer>("FolderAnswer", codec::field("path", &FolderAnswer::path));
}

// The entry a query names by `path` or `id`.
Read<std::string> read_path_query(const Request& request) { return read_entry_query(request, "path", "id"); }

template <class T>
core::Result<T> parse_body(std::string_view text) {
  return codec::read_detailed<T>(text, codec::ReadOptions::request_body()).to_result();
}

// The name a download goes by: the path's bytes after its last "/".
std::string download_name(const std::string& path) {
  // For "logs/latest.log" the name is "latest.log"; a path with no slash is used whole, and one
  // ending in a slash gives an empty name.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A write's refusal. While the server is being deleted, its files are gone
// for the client: every write answers 404 "no such server".
Response refused_write(const State& state, const server::ServerId& id, const core::Error& error) {
  // The guard is looked up by the id's string form; any other holder, or none, keeps the refusal
  // at 400.
  const bool deleting = state->manager()->guards().holder(id.to_string()) == server::backup::GuardHolder::server_deletion;
  return Response::text(deleting && error.message == "no such server" ? 404 : 400, error.message);
}

core::Task<Response> list_files(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto query = read_path_query(request);
  if (!query) co_return query.response();
  const auto listing = co_await state->manager()->list_files(to_server_id(*id), std::move(*query));
  if (!listing) co_return Response::text(400, listing.error().message);
  co_return Response::json(codec::write_compact(*listing));
}

core::Task<Response> delete_file(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto query = read_path_query(request);
  if (!query) co_return query.response();
  const server::ServerId server_id = to_server_id(*id);
  const auto removed = co_await state->manager()->delete_file(server_id, std::move(*query));
  if (!removed) co_return refused_write(state, server_id, removed.error());
  co_return Response::empty(204);
}

core::Task<Response> download_file(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto query = read_path_query(request);
  if (!query) co_return query.response();
  // The query is not moved here, because download_name still needs it for the content-disposition
  // header.
  auto opened = co_await state->manager()->read_file(to_server_id(*id), *query);
  if (!opened) co_return Response::text(400, opened.error().message);
  Response response(200);
  response.headers.set("content-type", "application/octet-stream");
  response.headers.set("content-disposition", attachment_disposition(download_name(*query)));
  // The descriptor is released into the FileBody, given offset 0 and the size reported at open, so
  // the response streams from the descriptor.
  response.file = std::make_shared<FileBody>(opened->fd.release(), 0, opened->size);
  co_return response;
}

core::Task<Response> upload_files(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto query = read_entry_query(request, "dir", "dir_id");
  if (!query) co_return query.response();
  auto boundary = read_multipart_boundary(request);
  if (!boundary) co_return boundary.response();
  // An upload that would cross the disk's floors is refused before any of it
  // is written; each file is held to them while it is written.
  if (const auto bytes = announced_length(request)) {
    const auto server = co_await state->manager()->get(to_server_id(*id));
    // An id that names no server skips this check, and the request goes on to the manager.
    if (server) {
      const std::filesystem::path dir(*query);
      // An absolute dir would replace the base if joined, so the server's own folder is measured
      // instead; a relative "mods" is checked at the server dir joined with mods.
      const std::filesystem::path near = dir.has_root_path() ? server->dir : server->dir / dir;
      auto room = [&near, bytes] {
        return server::files::check_room_near(near, *bytes, 1, server::files::upload_floor_sentences("these files"));
      };
      // The disk query runs through spawn_blocking, so the coroutine awaits it instead of calling
      // it inline.
      if (auto kept = co_await core::spawn_blocking(room); !kept) co_return Response::text(400, kept.error().message);
    }
  }
  MultipartReader parts(request, *boundary);
  for (;;) {
    // Each step yields an error, an empty optional at the end of the body, or the next part.
    auto part = co_await parts.next_part();
    if (!part) co_return Response::text(400, part.error().message);
    if (!*part) break;
    // A part without a file name is saved as "upload".
    std::string name = (*part)->file_name.value_or("upload");
    // The reader itself is passed so the manager reads this part's bytes; a refusal ends the
    // request, and earlier parts are not undone here.
    auto uploaded = co_await state->manager()->upload_file(to_server_id(*id), *query, std::move(name), parts);
    if (!uploaded) co_return refused_write(state, to_server_id(*id), uploaded.error());
  }
  co_return Response::empty(204);
}

core::Task<Response> set_file_enabled(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_body<server::SetFileEnabledBody>;
  auto body = co_await read_json_body<server::SetFileEnabledBody>(request, parse);
  if (!body) co_return body.response();
  // The target comes from the body's path or id, and a body that yields no path answers with that
  // reader's response.
  auto path = body_entry_path(body->path, body->id);
  if (!path) co_return path.response();
  auto renamed = co_await state->manager()->set_file_enabled(to_server_id(*id), std::move(*path), body->enabled);
  if (!renamed) co_return refused_write(state, to_server_id(*id), renamed.error());
  co_return Response::json(codec::write_compact(NewNameAnswer{platform::utf8_lossy(*renamed)}));
}

core::Task<Response> reveal_file(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_body<server::RevealFileBody>;
  auto body = co_await read_json_body<server::RevealFileBody>(request, parse);
  if (!body) co_return body.response();
  auto path = body_entry_path(body->path, body->id);
  if (!path) co_return path.response();
  co_return answer(co_await state->manager()->reveal_file(to_server_id(*id), std::move(*path)));
}

core::Task<Response> get_folder(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto dir = co_await state->manager()->ensure_server_dir(to_server_id(*id));
  if (!dir) co_return Response::text(400, dir.error().message);
  // utf8_lossy makes the path valid text for the JSON answer, even when the folder name's bytes
  // are not UTF-8.
  co_return Response::json(codec::write_compact(FolderAnswer{platform::utf8_lossy(dir->string())}));
}

core::Task<Response> open_folder(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  co_return answer(co_await state->manager()->open_folder(to_server_id(*id)));
}

}  // namespace

void add_file_routes(Router& api, std::shared_ptr<server::AppState> state, UploadLimits limits) {
  api.get("/servers/:id/files", [state](Request& request) { return list_files(state, request); });
  api.del("/servers/:id/files", [state](Request& request) { return delete_file(state, request); });
  api.get("/servers/:id/files/download", [state](Request& request) { return download_file(state, request); });
  // Only the upload route gets a body limit of its own here, limits.file.
  api.post("/servers/:id/files/upload", [state](Request& request) { return upload_files(state, request); },
           RouteOptions{.body_limit = limits.file});
  api.post("/servers/:id/files/enabled", [state](Request& request) { return set_file_enabled(state, request); });
  api.post("/servers/:id/files/reveal", [state](Request& request) { return reveal_file(state, request); });
  api.get("/servers/:id/folder", [state](Request& request) { return get_folder(state, request); });
  // Same path as the GET: the GET answers with the folder's path, and the POST asks the manager to
  // open it.
  api.post("/servers/:id/folder", [state](Request& request) { return open_folder(state, request); });
}

}  // namespace hq::web::routes
