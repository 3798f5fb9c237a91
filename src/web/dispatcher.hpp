#pragma once
// The road of one request, without the network: the key link, the route
// table, then for a route the tracing, cross-origin and access layers, method
// selection, the upgrade checks and the handler; for any other path the
// dashboard's files or the notice.

#include "web/access.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace hq::web {

class Dispatcher {
 public:
  // Without `frontend_dir`, `embedded` (when given) serves the dashboard.
  Dispatcher(Router router, std::shared_ptr<AccessControl> access, std::optional<std::filesystem::path> frontend_dir,
             std::shared_ptr<const EmbeddedFiles> embedded = nullptr);

  // The answer to `request`; `body` supplies its body if the handler reads it.
  core::Task<Response> handle(Request& request, std::shared_ptr<BodySource> body) const;

 private:
  core::Task<Response> route(Request& request, const Router::Match& match, std::shared_ptr<BodySource> body) const;
  core::Task<Response> fallback(const Request& request) const;

  Router router_;
  std::shared_ptr<AccessControl> access_;
  std::optional<StaticFiles> files_;
  std::shared_ptr<const EmbeddedFiles> embedded_;
};

// The refusal of a WebSocket upgrade request whose headers are not right.
std::optional<Response> check_upgrade(const Request& request);

}  // namespace hq::web
