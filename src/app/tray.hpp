#pragma once
// The tray icon (an Ayatana AppIndicator, exported on the session bus) and
// its menu, rebuilt whole from the menu items it is given. Main thread only.

#include "app/tray_menu.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace hq::app {

class Tray {
 public:
  // `icon_folder` holds "hollowquill.png"; `on_item` gets the identifier of
  // each chosen entry.
  Tray(const std::filesystem::path& icon_folder, std::function<void(const std::string&)> on_item);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_items(std::span<const TrayItem> items);

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);

  AppIndicator* indicator_;
  std::function<void(const std::string&)> on_item_;
};

}  // namespace hq::app
