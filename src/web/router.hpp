#pragma once
// The route table. Paths are matched exactly, segment by segment; a ":name"
// segment matches any one segment and hands its decoded value to the handler
// (Request::param). "/api/servers/" does not match "/api/servers". Every GET
// route also answers HEAD.

#include "web/http.hpp"
#include "web/readers.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::web {

struct RouteOptions {
  // The largest body the handler may read (Request::read_body).
  std::size_t body_limit = kJsonBodyLimit;
};

struct Route {
  Method method = Method::get;
  Handler handler;
  RouteOptions options;
  bool socket = false;  // a GET that must ask for a WebSocket upgrade
};

class Router {
 public:
  Router& get(std::string_view path, Handler handler, RouteOptions options = {});
  Router& post(std::string_view path, Handler handler, RouteOptions options = {});
  Router& put(std::string_view path, Handler handler, RouteOptions options = {});
  Router& patch(std::string_view path, Handler handler, RouteOptions options = {});
  Router& del(std::string_view path, Handler handler, RouteOptions options = {});
  Router& route(Method method, std::string_view path, Handler handler, RouteOptions options = {});
  // A WebSocket route: the upgrade headers are checked before the handler
  // runs; the handler answers Response::websocket or a refusal.
  Router& socket(std::string_view path, Handler handler);
  // Adds every route of `child` under `prefix` ("/api").
  Router& nest(std::string_view prefix, const Router& child);

  struct Match {
    enum class Kind { none, found, wrong_method };
    Kind kind = Kind::none;
    const Route* route = nullptr;                          // when found
    std::vector<std::pair<std::string, std::string>> params;  // when found
    std::string allow;                                     // when wrong_method: "GET,HEAD,POST"
  };

  Match match(Method method, std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<Route> routes;
  };

  Router& add(std::string_view path, Route route);

  std::vector<Entry> entries_;
};

}  // namespace hq::web
