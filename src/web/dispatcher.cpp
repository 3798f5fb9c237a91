/*
 * Turns one parsed request into a response with no network involved. handle asks access control
 * for a key redirect first, then matches the route table: an unmatched path goes to fallback,
 * which serves the embedded dashboard, the frontend folder or api_fallback; a matched one goes
 * through route, timed and logged around the call. route applies, in order, the cross-origin
 * refusal, the OPTIONS preflight, admission, the method check, the upgrade header checks for
 * socket routes and then the handler, and adds CORS headers to every answer but the 403.
 */
#include "web/dispatcher.hpp"

#include "core/log.hpp"
#include "web/url.hpp"

#include <chrono>
#include <exception>

namespace hq::web {

namespace {

// The request headers that the CORS answer depends on; every routed answer except the 403 and the
// preflight carries them, including answers with no CORS headers.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Whether a comma-separated header holds `token` (any letter case).
bool header_has_token(const Request& request, std::string_view name, std::string_view token) {
  // Each field of that name is scanned, since the header may be repeated. Each one is split at
  // commas and trimmed of spaces and tabs, so "keep-alive, Upgrade" yields "keep-alive" and
  // "Upgrade", and the second matches the token "upgrade".
  for (const auto& field : request.headers.fields()) {
    if (!iequals(field.name, name)) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Without a comma, find gives npos: substr takes the whole rest and rest becomes empty,
      // ending the loop. Empty items from ",," never equal a non-empty token.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (iequals(item, token)) return true;
    }
  }
  return false;
}

bool asks_for_upgrade(const Request& request) {
  // Any Upgrade header at all counts, so the origin refusal in route also covers plain GET routes
  // that are asked to upgrade.
  return request.headers.contains("upgrade") || header_has_token(request, "connection", "upgrade");
}

// The cross-origin headers: only for the request's own origin.
void add_cors(const Request& request, Response& response, bool preflight) {
  response.headers.set("vary", std::string(kVary));
  const auto origin = request.headers.find("origin");
  // vary was set above, so it stays on the answer even when no origin header is sent or the origin
  // check refuses it.
  if (!origin || has_foreign_origin(request)) return;
  response.headers.set("access-control-allow-origin", std::string(*origin));
  if (preflight) {
    response.headers.set("access-control-allow-methods", "*");
    response.headers.set("access-control-allow-headers", "*");
  } else {
    response.headers.set("access-control-expose-headers", "*");
  }
}

// Matches "/api" exactly or anything under "/api/"; "/apix" does not match.
bool is_api_or_socket_path(std::string_view path) {
  return path == "/api" || path == "/ws" || path.starts_with("/api/") || path.starts_with("/ws/");
}

// Any version other than 10 is logged as HTTP/1.1.
std::string version_text(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace

// Checks run in a fixed order and the first failure wins: method (405), Connection, Upgrade,
// version, key (400), then HTTP/1.0 (426). nullopt means the upgrade may go ahead.
std::optional<Response> check_upgrade(const Request& request) {
  if (request.method != Method::get) return Response::text(405, "Request method must be `GET`");
  if (!header_has_token(request, "connection", "upgrade")) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  if (!header_has_token(request, "upgrade", "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  // find returns only the first field. A missing header gives nullopt, which compares unequal to
  // "13" and is refused.
  if (request.headers.find("sec-websocket-version") != std::optional<std::string_view>("13")) {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.headers.contains("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  if (request.version < 11) {
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

Dispatcher::Dispatcher(Router router, std::shared_ptr<AccessControl> access,
                       std::optional<std::filesystem::path> frontend_dir, std::shared_ptr<const EmbeddedFiles> embedded)
    : router_(std::move(router)), access_(std::move(access)) {
  // A frontend folder takes precedence over embedded files. An empty embedded set is ignored, and
  // with neither source fallback answers with api_fallback.
  if (frontend_dir) {
    files_.emplace(std::move(*frontend_dir));
  } else if (embedded && !embedded->empty()) {
    embedded_ = std::move(embedded);
  }
}

core::Task<Response> Dispatcher::handle(Request& request, std::shared_ptr<BodySource> body) const {
  // The key redirect is checked before routing, so it applies to every path, routed or not.
  if (auto redirect = access_->key_redirect(request)) co_return std::move(*redirect);

  const Router::Match match = router_.match(request.method, request.path);
  // Unmatched paths skip the debug logs and the latency timing.
  if (match.kind == Router::Match::Kind::none) co_return co_await fallback(request);

  const auto& log = log::get(log::kWeb);
  const std::string uri = redact_target(request.target);
  const auto started = std::chrono::steady_clock::now();
  log.debug("started processing request",
            {{"method", request.method_text}, {"uri", uri}, {"version", version_text(request.version)}});

  Response response = co_await route(request, match, std::move(body));

  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log.debug("finished processing request", {{"method", request.method_text},
                                            {"uri", uri},
                                            {"latency", std::to_string(latency) + " ms"},
                                            {"status", response.status}});
  // Answers of 500 and above are logged a second time at error level, with the status as the
  // classification.
  if (response.status >= 500) {
    log.error("response failed", {{"method", request.method_text},
                                  {"uri", uri},
                                  {"classification", "Status code: " + std::to_string(response.status)},
                                  {"latency", std::to_string(latency) + " ms"}});
  }
  co_return response;
}

core::Task<Response> Dispatcher::route(Request& request, const Router::Match& match,
                                       std::shared_ptr<BodySource> body) const {
  const bool reads_only = request.method == Method::get || request.method == Method::head;
  // socket is false when the match carries no route.
  const bool socket = match.route != nullptr && match.route->socket;
  // Pages of other origins may link to the dashboard, not act in it.
  if ((!reads_only || socket || asks_for_upgrade(request)) && from_another_origin(request)) {
    co_return Response::empty(403);
  }

  // OPTIONS is answered 200 before admission and before the method check, so a preflight needs no
  // credentials and succeeds even when the route has no OPTIONS handler.
  if (request.method == Method::options) {
    Response preflight(200);
    add_cors(request, preflight, true);
    co_return preflight;
  }

  Response response;
  // Admission comes before the method check: an unadmitted request gets 401 even if the method is
  // wrong.
  if (!co_await access_->admit(request)) {
    response = Response::empty(401);
  } else if (match.kind == Router::Match::Kind::wrong_method) {
    response = Response::empty(405);
    response.headers.set("allow", match.allow);
  } else if (auto refused = socket ? check_upgrade(request) : std::nullopt) {
    response = std::move(*refused);
  } else {
    // Params and the body source are attached only here, so the handler's body reads use this
    // route's body_limit.
    request.set_params(match.params);
    request.set_body_source(std::move(body), match.route->options.body_limit);
    try {
      response = co_await match.route->handler(request);
    } catch (const std::exception& failure) {
      log::get(log::kWeb).error("route handler failed", {{"uri", redact_target(request.target)}, {"error", failure.what()}});
      response = Response::empty(500);
    }
    // A websocket answer from a non-socket route is replaced by 500 rather than upgraded.
    if (response.upgrade && !socket) {
      log::get(log::kWeb).error("route handler answered an upgrade on a plain route", {{"uri", redact_target(request.target)}});
      response = Response::empty(500);
    }
  }
  add_cors(request, response, false);
  co_return response;
}

core::Task<Response> Dispatcher::fallback(const Request& request) const {
  // A JSON, image or socket client must not read the dashboard's page.
  if (is_api_or_socket_path(request.path)) co_return Response::empty(404);
  if (embedded_) {
    // The first request of a file decompresses it: not on an I/O thread.
    const EmbeddedFiles* embedded = embedded_.get();
    co_return co_await core::spawn_blocking([embedded, &request] { return embedded->serve(request); });
  }
  // With no embedded or folder source, the answer comes from api_fallback.
  if (!files_) co_return api_fallback(request);
  const StaticFiles* files = &*files_;
  co_return co_await core::spawn_blocking([files, &request] { return files->serve(request); });
}

}  // namespace hq::web
