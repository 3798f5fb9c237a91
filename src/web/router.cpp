/*
 * Builds the route table from registration calls and answers lookups by method and path. Every
 * registration goes through add, which groups routes by exact pattern text and keeps entries in
 * the order they were first added; each entry stores its pattern already split by split_path.
 * match splits the request path the same way, so both sides agree on segment counts, and the first
 * entry whose segments fit gives the answer.
 */
#include "web/router.hpp"

#include "web/url.hpp"

#include <stdexcept>

namespace hq::web {

namespace {

// Strips one leading slash and keeps empty segments, so "/api/servers/" gives api, servers and an
// empty third segment, while "/" gives a single empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

Router& Router::get(std::string_view path, Handler handler, RouteOptions options) {
  return route(Method::get, path, std::move(handler), options);
}
Router& Router::post(std::string_view path, Handler handler, RouteOptions options) {
  return route(Method::post, path, std::move(handler), options);
}
Router& Router::put(std::string_view path, Handler handler, RouteOptions options) {
  return route(Method::put, path, std::move(handler), options);
}
Router& Router::patch(std::string_view path, Handler handler, RouteOptions options) {
  return route(Method::patch, path, std::move(handler), options);
}
Router& Router::del(std::string_view path, Handler handler, RouteOptions options) {
  return route(Method::delete_, path, std::move(handler), options);
}

Router& Router::route(Method method, std::string_view path, Handler handler, RouteOptions options) {
  // HEAD is answered through the GET route in match, so these methods cannot be registered
  // directly.
  if (method == Method::head || method == Method::options || method == Method::other) {
    throw std::invalid_argument("HEAD and OPTIONS are answered by the router itself");
  }
  return add(path, Route{method, std::move(handler), options, false});
}

Router& Router::socket(std::string_view path, Handler handler) {
  // A zero body limit leaves the handler nothing to read; registering it as GET means a HEAD also
  // reaches it.
  return add(path, Route{Method::get, std::move(handler), RouteOptions{0}, true});
}

Router& Router::nest(std::string_view prefix, const Router& child) {
  for (const auto& entry : child.entries_) {
    // The prefix is joined as plain text, and a method that already exists at the joined path
    // throws from add.
    for (const auto& route : entry.routes) add(std::string(prefix) + entry.pattern, route);
  }
  return *this;
}

Router& Router::add(std::string_view path, Route route) {
  if (!path.starts_with('/')) throw std::invalid_argument("a route path begins with /: " + std::string(path));
  // Patterns compare as exact text, so "/a/:id" and "/a/:name" become two entries even though they
  // fit the same paths.
  for (auto& entry : entries_) {
    if (entry.pattern != path) continue;
    for (const auto& existing : entry.routes) {
      if (existing.method == route.method) throw std::invalid_argument("route added twice: " + std::string(path));
    }
    entry.routes.push_back(std::move(route));
    return *this;
  }
  entries_.push_back(Entry{std::string(path), split_path(path), {}});
  entries_.back().routes.push_back(std::move(route));
  return *this;
}

Router::Match Router::match(Method method, std::string_view path) const {
  const auto segments = split_path(path);
  for (const auto& entry : entries_) {
    // Segment counts must agree first; this is what keeps "/api/servers/" from matching
    // "/api/servers".
    if (entry.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      const std::string& expected = entry.segments[i];
      if (expected.starts_with(':')) {
        // A parameter fits any non-empty segment and its value is percent-decoded, while literal
        // segments are compared undecoded.
        same = !segments[i].empty();
        params.emplace_back(expected.substr(1), percent_decode(segments[i]));
      } else {
        same = expected == segments[i];
      }
    }
    if (!same) continue;

    const Method wanted = method == Method::head ? Method::get : method;
    Match found;
    for (const auto& route : entry.routes) {
      if (route.method == wanted) {
        found.kind = Match::Kind::found;
        found.route = &route;
        found.params = std::move(params);
        return found;
      }
    }
    // The path fits this entry but no method does, and later entries are not tried. Allow lists
    // the methods in registration order and adds HEAD after GET, e.g. GET,HEAD,POST.
    found.kind = Match::Kind::wrong_method;
    for (const auto& route : entry.routes) {
      if (!found.allow.empty()) found.allow += ',';
      found.allow += method_name(route.method);
      if (route.method == Method::get) found.allow += ",HEAD";
    }
    return found;
  }
  return {};
}

}  // namespace hq::web
