/*
 * Builds the desktop window around a WebKit view that shows a local "starting" page until
 * server_listening supplies the port, then loads the dashboard. A page asked for before that waits
 * in pending_path_. After server_failed, failed_ blocks every later load. Each navigation passes
 * on_decide_policy: addresses of the dashboard's own origin stay in the window, others go to the
 * browser only on a user gesture, and responses the view cannot display become downloads. Each
 * download carries a DownloadState that chooses a free file in the download folder and sends a
 * notification when the download ends.
 */
#include "app/main_window.hpp"

#include "app/download_names.hpp"
#include "core/log.hpp"
#include "core/markup.hpp"
#include "platform/browser.hpp"

#include <string_view>

namespace hq::app {

namespace {

const log::Logger& logger() { return log::get(log::kRoot); }

// Heading and text are escaped before entering the markup, so a reason containing "<" shows as
// text.
std::string local_page(const std::string& heading, const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Hollowquill</title><style>"
         "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0f1115;color:#e6e8ee;font-family:system-ui,sans-serif}"
         "main{max-width:36rem;padding:2rem}h1{font-size:1.4rem;margin:0 0 1rem}p{line-height:1.5;color:#b8bdc9}"
         "</style></head><body><main><h1>" +
         core::markup_escaped(heading) + "</h1><p>" + core::markup_escaped(text) + "</p></main></body></html>";
}

// Uses GLib's download folder, or "Downloads" under the home folder when that is unset or empty.
std::filesystem::path download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder != nullptr && *folder != '\0') {
    return folder;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void notify(GtkApplication* app, const std::string& title, const std::string& body) {
  GNotification* notice = g_notification_new(title.c_str());
  g_notification_set_body(notice, body.c_str());
  g_application_send_notification(G_APPLICATION(app), nullptr, notice);
  g_object_unref(notice);
}

// There is one per download, and the download object owns it. failed stops the finished handler
// from announcing a save after a failure.
struct DownloadState {
  GtkApplication* app;
  std::filesystem::path destination;
  bool failed = false;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const auto folder = download_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A null suggestion becomes "" and so the file name "download". Errors from create_directories
  // above are ignored here.
  state->destination = unused_path(folder, safe_download_name(suggested != nullptr ? suggested : ""));
  webkit_download_set_destination(download, state->destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->failed = true;
  const std::string reason = error != nullptr ? error->message : "unknown error";
  logger().warn("download failed", {{"path", state->destination.string()}, {"error", reason}});
  notify(state->app, "Download failed", state->destination.filename().string() + ": " + reason);
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  // WebKit emits finished after a failure too, and on_download_failed has already sent its own
  // notice.
  if (state->failed) return;
  logger().info("download saved", {{"path", state->destination.string()}});
  notify(state->app, "Download complete",
         state->destination.filename().string() + " was saved to " + state->destination.parent_path().string());
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const AppContext& context, std::optional<std::filesystem::path> storage,
                       GdkPixbuf* icon)
    : app_(app) {
  WebKitWebContext* web_context = nullptr;
  // With storage, local storage and cache live in its "data" and "cache" subfolders; without it a
  // default context is used.
  if (storage) {
    const std::string data = (*storage / "data").string();
    const std::string cache = (*storage / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    web_context = webkit_web_context_new();
  }
  // The handler is connected before the view exists, so downloads from its first page are caught.
  // this is stored as the handler data, so the window has to outlive the context.
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  // The view holds the context from here, so the local reference is dropped.
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  const WindowDefinition& definition = context.window;
  window_ = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window_), definition.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), definition.width, definition.height);
  // GDK_HINT_MIN_SIZE makes GTK read only min_width and min_height from these limits.
  GdkGeometry limits{};
  limits.min_width = definition.min_width;
  limits.min_height = definition.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_html(view_, local_page("Starting Hollowquill\u2026", "The dashboard opens in a moment.").c_str(),
                            nullptr);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

std::string MainWindow::origin() const { return "http://localhost:" + std::to_string(port_.value_or(0)); }

void MainWindow::server_listening(std::uint16_t port) {
  if (failed_) return;
  port_ = port;
  const std::string path = pending_path_.empty() ? "/" : pending_path_;
  pending_path_.clear();
  webkit_web_view_load_uri(view_, (origin() + path).c_str());
}

void MainWindow::server_failed(const std::string& reason, std::uint16_t port) {
  failed_ = true;
  // Clearing the port makes shows_in_window refuse dashboard addresses from now on.
  port_.reset();
  const std::string text = "Hollowquill could not listen on port " + std::to_string(port) + " (" + reason +
                           "). Another program is probably using that port. Close it, or quit Hollowquill from its "
                           "tray icon and start it again.";
  webkit_web_view_load_html(view_, local_page("The dashboard could not start", text).c_str(), nullptr);
}

void MainWindow::open_page(const std::string& path) {
  if (failed_) return;
  // Only the latest request waits; an earlier pending path is replaced.
  if (!port_) {
    pending_path_ = path;
    return;
  }
  webkit_web_view_load_uri(view_, (origin() + path).c_str());
}

void MainWindow::bring_forward() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer) {
  return TRUE;  // refused: the window stays; the tray's quit ends the program
}

bool MainWindow::shows_in_window(const std::string& address) const {
  if (address == "about:blank") return true;
  if (!port_) return false;
  const std::string own = origin();
  const std::string_view text(address);
  for (const std::string_view prefix : {std::string_view(own), std::string_view("blob:")}) {
    if (!text.starts_with(prefix)) continue;
    if (prefix == "blob:") return text.substr(5).starts_with(own + "/");
    return text.size() == own.size() || text[own.size()] == '/' || text[own.size()] == '?' || text[own.size()] == '#';
  }
  return false;
}

void MainWindow::open_outside(const std::string& address, bool user_asked) {
  // A page may not send the user's browser anywhere by itself.
  if (!user_asked || !platform::openable_address(address)) {
    logger().debug("navigation away from the dashboard refused", {{"uri", address}});
    return;
  }
  // A failure to open the browser is only logged.
  if (auto opened = platform::open_in_browser(address); !opened) {
    logger().warn("could not open a link in the browser", {{"uri", address}, {"error", opened.error().message}});
  }
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // A response whose MIME type the view cannot display is turned into a download. Returning FALSE
  // leaves the response to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Both navigation and new-window requests arrive as navigation decisions.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  const bool user_asked = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // A new-window request for the dashboard is loaded in this view and the new window is refused. A
  // plain navigation returns FALSE and proceeds.
  if (self->shows_in_window(address)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The dashboard's own pages open in this one window.
      webkit_web_view_load_uri(self->view_, address.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Any other address never loads in the view; open_outside decides whether the browser gets it.
  self->open_outside(address, user_asked);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void MainWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The state is attached to the download with a destroy function, so it is freed with the
  // download object. The three handlers below share it.
  auto* state = new DownloadState{self->app_, {}, false};
  g_object_set_data_full(G_OBJECT(download), "hollowquill-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace hq::app
