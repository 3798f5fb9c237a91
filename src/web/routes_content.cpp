#include "web/routes_content.hpp"

#include "core/codec/codec.hpp"
#include "server/manager/missing_folder.hpp"
#include "server/mod_resolver/exports.hpp"
#include "server/mod_resolver/install.hpp"
#include "server/mod_resolver/scan.hpp"
#include "server/mod_resolver/updates.hpp"
#include "server/model/request_bodies.hpp"
#include "web/content_disposition.hpp"
#include "web/entry_query.hpp"
#include "web/live_channels.hpp"
#include "web/readers.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace hq::web::routes {
namespace {

using Manager = std::shared_ptr<server::ServerManager>;
using Client = std::shared_ptr<const modrinth::ModrinthClient>;
namespace content = server::mod_resolver;

struct InstallBody {
  std::string project_type;
  std::string version_id;
};
inline auto describe(codec::tag_t<InstallBody>) {
  return codec::record<InstallBody>("InstallBody", codec::field("project_type", &InstallBody::project_type),
                                    codec::field("version_id", &InstallBody::version_id));
}

struct InstallResponse {
  std::vector<std::string> installed_files;
};
inline auto describe(codec::tag_t<InstallResponse>) {
  return codec::record<InstallResponse>("InstallResponse",
                                        codec::field("installed_files", &InstallResponse::installed_files));
}

// An install that went through without a required dependency: the files and
// the sentence that says which dependency was not installed, and why.
struct InstallWithSkipsResponse {
  std::vector<std::string> installed_files;
  std::string message;
};
inline auto describe(codec::tag_t<InstallWithSkipsResponse>) {
  return codec::record<InstallWithSkipsResponse>(
      "InstallWithSkipsResponse", codec::field("installed_files", &InstallWithSkipsResponse::installed_files),
      codec::field("message", &InstallWithSkipsResponse::message));
}

struct UpdateOneResponse {
  std::optional<content::UpdatedFile> updated;
};
inline auto describe(codec::tag_t<UpdateOneResponse>) {
  return codec::record<UpdateOneResponse>("UpdateOneResponse", codec::field("updated", &UpdateOneResponse::updated));
}

// The files replaced, the ones that could not be updated with why, and the
// sentence for them all (null when nothing failed).
struct UpdateAllResponse {
  std::vector<content::UpdatedFile> updated;
  std::vector<content::FailedUpdate> failed;
  std::optional<std::string> message;
};
inline auto describe(codec::tag_t<UpdateAllResponse>) {
  return codec::record<UpdateAllResponse>("UpdateAllResponse", codec::field("updated", &UpdateAllResponse::updated),
                                          codec::field("failed", &UpdateAllResponse::failed),
                                          codec::field("message", &UpdateAllResponse::message));
}

template <class T>
core::Result<T> parse_body(std::string_view text) {
  return codec::read_detailed<T>(text, codec::ReadOptions::request_body()).to_result();
}

constexpr std::string_view kInstalledReason = "A new mod/plugin was installed.";

Response no_client() { return Response::text(502, "the Modrinth client is not available"); }

// What a request whose client has gone answers (nobody reads it).
constexpr int kClientGone = 499;

// The client of installs and updates: every request and download takes a
// place of the transfers' share and ends within the shares' bounds; they go
// on when their client leaves (the tab may close after the click).
Client transfer_client(const Client& shared, const core::OutsideShares& shares) {
  return std::make_shared<const modrinth::ModrinthClient>(modrinth::for_transfer(shared->options(), shares));
}

// {"message":…,"server_id":…,"type":"content_failed"}, keys in alphabetical
// order as the channel's other events.
std::string content_failed_event(const server::ServerId& id, const std::string& message) {
  codec::SortedObject event;
  event.set("type", "content_failed").set("server_id", id.to_string()).set("message", message);
  return codec::write_compact(event);
}

// Every open dashboard hears of a failed install or update, also when the
// tab that asked for it has gone; the answer carries the same sentence.
Response content_failed(const server::ServerManager& manager, const server::ServerId& id, const core::Error& error) {
  manager.events().send(content_failed_event(id, error.message));
  return Response::text(502, error.message);
}

// A failed install or update of the server `server` (as it was looked up).
// When its folder has gone meanwhile: 404 "no such server", and nothing
// told, for a server deleted or being deleted; otherwise the sentence that
// the folder is missing, as any failure.
core::Task<Response> failed(server::ServerManager& manager, const server::ServerInstance& server,
                            const core::Error& error) {
  if (server::is_gone(server.dir)) {
    const core::Error gone = co_await server::server_folder_gone(manager, server.id, server.dir);
    if (gone.message == "no such server") co_return Response::text(404, gone.message);
    co_return content_failed(manager, server.id, gone);
  }
  co_return content_failed(manager, server.id, error);
}

core::Task<Response> list_content(Manager manager, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto listing = co_await content::list_content(*manager, to_server_id(*id), request.disconnected);
  if (request.disconnected.stop_requested()) co_return Response::empty(kClientGone);
  if (!listing) co_return Response::text(502, listing.error().message);
  co_return Response::json(codec::write_compact(*listing));
}

core::Task<Response> modrinth_install(Manager manager, Client shared, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_body<InstallBody>;
  auto body = co_await read_json_body<InstallBody>(request, parse);
  if (!body) co_return body.response();
  const server::ServerId server_id = to_server_id(*id);
  auto server = co_await manager->get(server_id);
  if (!server) co_return Response::text(404, "no such server");
  if (!shared) co_return no_client();
  const Client client = transfer_client(shared, manager->outside_shares());
  const auto journal = manager->journal(*server);
  auto installed = co_await content::install_version(*client, *server, *journal, body->project_type,
                                                     body->version_id, manager->options().dependency_pass_limit);
  if (!installed) co_return co_await failed(*manager, *server, installed.error());
  if (body->project_type == "mod" || body->project_type == "plugin") {
    // Only a running server needs a restart for it; the next start loads it anyway.
    const auto current = co_await manager->get(server_id);
    if (current && current->status == server::ServerStatus::online) {
      std::string reason(kInstalledReason);
      co_await manager->recommend_restart(server_id, std::move(reason));
    }
  } else if (body->project_type == "datapack") {
    std::string reload = "reload";
    (void)co_await manager->send_command(server_id, std::move(reload));
  }
  // What the install went on without is news for every dashboard too.
  if (installed->message) {
    manager->events().send(content_failed_event(server_id, *installed->message));
    co_return Response::json(codec::write_compact(
        InstallWithSkipsResponse{std::move(installed->installed), std::move(*installed->message)}));
  }
  co_return Response::json(codec::write_compact(InstallResponse{std::move(installed->installed)}));
}

core::Task<Response> modrinth_update_one(Manager manager, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_body<server::UpdateOneBody>;
  auto body = co_await read_json_body<server::UpdateOneBody>(request, parse);
  if (!body) co_return body.response();
  auto path = body_entry_path(body->path, body->id);
  if (!path) co_return path.response();
  const server::ServerId server_id = to_server_id(*id);
  auto server = co_await manager->get(server_id);
  if (!server) co_return Response::text(502, "no such server");
  const auto shared = manager->modrinth();
  if (!shared) co_return no_client();
  const Client client = transfer_client(shared, manager->outside_shares());
  auto updated = co_await content::update_one_mod(*manager, *client, *server, *path);
  if (!updated) co_return co_await failed(*manager, *server, updated.error());
  if (*updated) co_await manager->on_content_changed(server_id, std::move(*path));
  co_return Response::json(codec::write_compact(UpdateOneResponse{std::move(*updated)}));
}

core::Task<Response> modrinth_update_all(Manager manager, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const auto shared = manager->modrinth();
  if (!shared) co_return no_client();
  const Client client = transfer_client(shared, manager->outside_shares());
  const server::ServerId server_id = to_server_id(*id);
  const auto server = co_await manager->get(server_id);
  auto updated = co_await content::update_all_mods(*manager, *client, server_id);
  if (!updated) {
    // Only a registered server's failure is news for the dashboards.
    if (!server) co_return Response::text(502, updated.error().message);
    co_return co_await failed(*manager, *server, updated.error());
  }
  // What could not be updated is news for every dashboard too, in the
  // answer's own sentence; what was updated stays updated.
  std::optional<std::string> message = content::failures_sentence(*updated);
  if (message) manager->events().send(content_failed_event(server_id, *message));
  co_return Response::json(codec::write_compact(
      UpdateAllResponse{std::move(updated->updated), std::move(updated->failed), std::move(message)}));
}

enum class Export { mrpack, client_mods };

core::Task<Response> export_archive(Manager manager, Export kind, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  const server::ServerId server_id = to_server_id(*id);
  const auto server = co_await manager->get(server_id);
  if (!server) co_return Response::text(404, "no such server");
  const auto shared = manager->modrinth();
  if (!shared) co_return no_client();
  // Nobody is left to send the archive to once the client goes: the
  // export's look-ups end then.
  const Client client = std::make_shared<const modrinth::ModrinthClient>(modrinth::for_lookup(
      shared->options(), manager->outside_shares(), core::LookupKind::exports, request.disconnected));
  // The export takes its own snapshot: a server removed meanwhile is a 400.
  auto current = co_await manager->get(server_id);
  if (!current) co_return Response::text(400, "no such server");
  core::Result<content::ExportedArchive> archive = core::Error("no export");
  if (kind == Export::mrpack) {
    archive = co_await content::export_mrpack(*client, std::move(*current));
  } else {
    archive = co_await content::export_client_mods(*client, std::move(*current));
  }
  if (request.disconnected.stop_requested()) co_return Response::empty(kClientGone);
  if (!archive) co_return Response::text(400, archive.error().message);

  Response response(200);
  const bool pack = kind == Export::mrpack;
  response.headers.set("content-type", pack ? "application/x-modrinth-modpack+zip" : "application/zip");
  const std::string name = pack ? content::mrpack_download_name(server->config.name)
                                : content::client_mods_download_name(server->config.name);
  response.headers.set("content-disposition", attachment_disposition(name));
  response.file = std::make_shared<FileBody>(archive->fd.release(), 0, archive->size);
  co_return response;
}

}  // namespace

void add_content_routes(Router& api, std::shared_ptr<server::AppState> state) {
  add_content_routes(api, state->manager(), state->modrinth());
}

void add_content_routes(Router& api, std::shared_ptr<server::ServerManager> manager,
                        std::shared_ptr<const modrinth::ModrinthClient> install_client) {
  api.get("/servers/:id/content", [manager](Request& request) { return list_content(manager, request); });
  api.get("/servers/:id/content/export/mrpack",
          [manager](Request& request) { return export_archive(manager, Export::mrpack, request); });
  api.get("/servers/:id/content/export/client-mods",
          [manager](Request& request) { return export_archive(manager, Export::client_mods, request); });
  api.post("/servers/:id/modrinth/install", [manager, install_client](Request& request) {
    return modrinth_install(manager, install_client, request);
  });
  api.post("/servers/:id/modrinth/update-one",
           [manager](Request& request) { return modrinth_update_one(manager, request); });
  api.post("/servers/:id/modrinth/update-all",
           [manager](Request& request) { return modrinth_update_all(manager, request); });
}

}  // namespace hq::web::routes
