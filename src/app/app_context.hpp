#pragma once
// What the desktop shell knows of the program before its event loop starts:
// identity, the one window's definition, the icon, the link scheme and the
// dashboard's files kept in the program. Built once at start-up and only read.

#include "web/static_files.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hq::app {

struct WindowDefinition {
  std::string label = "main";
  std::string title = "Hollowquill";
  int width = 1400;
  int height = 900;
  int min_width = 1024;
  int min_height = 640;
  // The start page's path on the embedded web server (on the loopback host).
  std::string start_path = "/";
};

struct AppContext {
  std::string product_name = "Hollowquill";
  std::string version = "0.1.0";
  std::string description = "Hollowquill \u2014 local Minecraft server manager with a premium hosted-server feel";
  std::string authors = "Hollowquill";
  std::string package_name = "hollowquill";
  // The single-instance key on the session bus.
  std::string identifier = "org.hollowquill.Hollowquill";
  WindowDefinition window;
  std::vector<std::string> link_schemes{"hollowquill"};
  // The window and tray icon as a PNG image.
  std::string_view icon_png;
  // The dashboard kept in the program (possibly empty).
  std::shared_ptr<const web::EmbeddedFiles> dashboard;
};

AppContext build_app_context(std::span<const web::EmbeddedFile> dashboard);

// The icon artwork kept in the program (the dashboard's site icon).
std::string_view app_icon_png();

}  // namespace hq::app
