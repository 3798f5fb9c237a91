/*
 * Serves the one host-registration route. It checks the JSON body's access token for control
 * characters, looks up the token's account and compares it with the pinned owner, and only then
 * builds this host's row from the context's look-ups and upserts it into the cloud registry. The
 * owner is pinned only after the registry has accepted the row, and the token is kept in the app
 * state last, so a refused request leaves neither behind. HostContext's function members hold the
 * address and computer-name look-ups, and system_host_context fills them with the platform's own.
 */
#include "web/routes_host.hpp"

#include "core/codec/codec.hpp"
#include "platform/net_adapters.hpp"
#include "server/model/request_bodies.hpp"
#include "supabase/client.hpp"
#include "supabase/discovery.hpp"
#include "web/readers.hpp"

#include <algorithm>

namespace hq::web::routes {
namespace {

using Context = std::shared_ptr<HostContext>;

core::Result<server::RegisterDeviceBody> parse_register(std::string_view text) {
  return codec::read_detailed<server::RegisterDeviceBody>(text, codec::ReadOptions::request_body()).to_result();
}

// The token goes into a header: no byte of it may end the line.
bool has_control_characters(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL count. The cast to unsigned char keeps bytes of 0x80 and above,
    // such as UTF-8 continuation bytes, from reading as negative and being refused.
    return byte < 0x20 || byte == 0x7f;
  });
}

supabase::HostRow registration_row(const HostContext& context) {
  supabase::HostRow row;
  row.id = context.state->host_id();
  row.host_name = context.computer_name();
  const auto address = context.local_ipv4();
  // Without a local IPv4 address the row still goes out, with an empty local_ip rather than a
  // refusal.
  row.local_ip = address ? *address : std::string();
  // The app state's mDNS name is used when it has one, and the fixed kMdnsHostName otherwise.
  row.mdns_hostname = context.state->mdns_name ? context.state->mdns_name->get() : std::string(supabase::kMdnsHostName);
  row.port = context.port;
  return row;
}

core::Task<Response> register_device(Context context, Request& request) {
  auto parse = parse_register;
  auto body = co_await read_json_body<server::RegisterDeviceBody>(request, parse);
  if (!body) co_return body.response();
  const auto& client = context->state->cloud_client;
  // This is checked before the token is looked at, so without a cloud client or cloud access a
  // parsed request gets 503 even when its token would be refused.
  if (!client || !context->access->cloud()) co_return Response::text(503, "Supabase is not configured on this host");
  std::string token = std::move(body->access_token);
  if (has_control_characters(token)) {
    co_return Response::text(400, "the access token must not contain control characters");
  }

  // Only the account that owns the host may register it again; the first
  // registration of a trusted request makes its account the owner.
  const auto account = co_await context->access->account_of(token);
  if (!account) co_return Response::text(502, "the cloud service did not accept the access token");
  const auto owner = context->access->owner();
  if (owner && *owner != *account) co_return Response::text(403, "this host belongs to another account");
  // With no owner yet, only a trusted request may claim the host; an untrusted one gets the same
  // 403 as another account's token.
  if (!owner && !request.access.trusted) co_return Response::text(403, "this host belongs to another account");

  auto row = registration_row(*context);
  const auto sent = co_await client->upsert_host(token, std::move(row));
  if (!sent) co_return Response::text(502, sent.error().message);
  // The owner is pinned only after the upsert succeeded, so a failed upsert leaves the host
  // ownerless and a later trusted request can still claim it.
  if (!owner) {
    if (auto pinned = context->access->register_owner(*account); !pinned) {
      co_return Response::text(500, pinned.error().message);
    }
  }
  // The token is kept last, once the row is in the registry and the owner is pinned; it is moved
  // here and not used after this line.
  co_await context->state->set_device_access_token(std::move(token));
  co_return Response::empty(200);
}

}  // namespace

std::shared_ptr<HostContext> system_host_context(std::shared_ptr<server::AppState> state,
                                                 std::shared_ptr<AccessControl> access, std::uint16_t port) {
  auto context = std::make_shared<HostContext>();
  context->state = std::move(state);
  context->access = std::move(access);
  context->port = port;
  context->local_ipv4 = [] { return platform::local_ipv4(); };
  context->computer_name = [] { return supabase::computer_name(); };
  return context;
}

void add_host_routes(Router& api, std::shared_ptr<HostContext> context) {
  api.post("/host/register-device", [context](Request& request) { return register_device(context, request); });
}

}  // namespace hq::web::routes
