#pragma once
// The desktop window: a web view on the embedded web server's dashboard. The
// close button is refused (only the tray's quit ends the program); local
// storage is kept in the data folder; downloads go to the user's download
// folder with a notice; addresses of other sites open in the user's browser.
// Main thread only.

#include "app/app_context.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hq::app {

class MainWindow {
 public:
  // `storage` holds the web view's local storage and cache; none keeps the
  // web view's defaults. A failure to build the icon is "no default window icon".
  MainWindow(GtkApplication* app, const AppContext& context, std::optional<std::filesystem::path> storage,
             GdkPixbuf* icon);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const noexcept { return GTK_WINDOW(window_); }

  // The web server listens: the dashboard (or the page a link asked for) loads.
  void server_listening(std::uint16_t port);
  // The web server could not start: a local page says so and names the port.
  void server_failed(const std::string& reason, std::uint16_t port);
  // Shows a dashboard page, once the web server listens.
  void open_page(const std::string& path);
  // Shows the window and gives it the focus.
  void bring_forward();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer self);

  // Whether the window may show the address itself.
  bool shows_in_window(const std::string& address) const;
  void open_outside(const std::string& address, bool user_asked);
  std::string origin() const;

  GtkApplication* app_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::optional<std::uint16_t> port_;
  bool failed_ = false;
  std::string pending_path_;
};

}  // namespace hq::app
