/*
 * Shows the AppIndicator with a fixed icon name from the given folder and turns each list of tray
 * items into a fresh GTK menu. Each non-separator entry carries its item id as object data;
 * on_activate reads it back and passes it to on_item_, so the tray itself knows nothing of what
 * the ids mean.
 */
#include "app/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace hq::app {

Tray::Tray(const std::filesystem::path& icon_folder, std::function<void(const std::string&)> on_item)
    : on_item_(std::move(on_item)) {
  // The icon name refers to hollowquill.png in icon_folder, which the caller must have written
  // there.
  indicator_ = app_indicator_new_with_path("hollowquill", "hollowquill", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_folder.c_str());
  app_indicator_set_title(indicator_, "Hollowquill");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::set_items(std::span<const TrayItem> items) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = nullptr;
  for (const TrayItem& item : items) {
    GtkWidget* entry = nullptr;
    if (item.kind == TrayItem::Kind::separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
      // The copy of the id is freed with the entry.
      g_object_set_data_full(G_OBJECT(entry), "hollowquill-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      if (item.id == "open") open = entry;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // The old menu and its entries go with the replacement: let go of its entry first.
  app_indicator_set_secondary_activate_target(indicator_, nullptr);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // A middle click (the hosts' secondary activation) opens the dashboard.
  if (open != nullptr) app_indicator_set_secondary_activate_target(indicator_, open);
}

void Tray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "hollowquill-id"));
  if (id != nullptr) self->on_item_(id);
}

}  // namespace hq::app
