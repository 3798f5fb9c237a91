#include "app/app_context.hpp"

namespace hq::app {

// Sets the icon and wraps the dashboard's files in a shared, read-only EmbeddedFiles; every other
// field keeps its default.
AppContext build_app_context(std::span<const web::EmbeddedFile> dashboard) {
  AppContext context;
  context.icon_png = app_icon_png();
  context.dashboard = std::make_shared<const web::EmbeddedFiles>(dashboard);
  return context;
}

}  // namespace hq::app
