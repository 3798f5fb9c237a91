// The server-creation route.

#include "web/routes_create.hpp"

#include "core/codec/codec.hpp"
#include "server/model/server_config.hpp"
#include "web/readers.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace hq::web::routes {
namespace {

// Parses the posted settings with the request-body read options into the Result that
// read_json_body expects.
core::Result<server::ServerConfig> parse_config(std::string_view text) {
  return codec::read_detailed<server::ServerConfig>(text, codec::ReadOptions::request_body()).to_result();
}

core::Task<Response> create(Request& request, std::shared_ptr<server::AppState> state,
                            std::shared_ptr<const server::CreateServices> services) {
  auto body = co_await read_json_body<server::ServerConfig>(request, parse_config);
  if (!body) co_return body.response();
  // A Bedrock server is given no heap size, so the bound is the Java editions'.
  if (body->edition != server::Edition::bedrock && body->ram_mb < kMinimumRamMb) {
    // Worded like a body deserialization failure and sent as 422; for example, a Java server
    // asking for 256 MB is told it must have at least 512 MB.
    co_return Response::text(422, "Failed to deserialize the JSON body into the target type: ram_mb: must be at "
                                  "least " + std::to_string(kMinimumRamMb) + " MB");
  }
  server::ServerConfig config = std::move(*body);
  // The config is moved into creation, so the body is no longer usable after this line.
  auto created = co_await server::create_server(*state->manager(), *services, std::move(config));
  // The broadcast comes before the outcome is checked, so clients see the server list even after a
  // failed creation.
  co_await state->broadcast_servers();
  if (!created) co_return Response::text(400, created.error().message);
  co_return Response::json(codec::write_compact(*created));
}

}  // namespace

void add_create_route(Router& api, std::shared_ptr<server::AppState> state,
                      std::shared_ptr<const server::CreateServices> services) {
  // Both shared pointers are moved into the handler, and each request gets copies of them for its
  // coroutine.
  api.post("/servers", [state = std::move(state), services = std::move(services)](Request& request) {
    return create(request, state, services);
  });
}

}  // namespace hq::web::routes
