/*
 * Implements the desktop shell on GTK 3 and exports it through one C entry point. GtkShell only
 * forwards to Impl, whose fields hold the state shared by the GApplication signal handlers on the
 * main thread and the tasks spawned on the run time's executor. open must come before is_remote,
 * hand_over or run, since each uses the GtkApplication it creates. run stores the ShellRun before
 * the event loop starts, and set_up reads it at the first activate or open. The web server
 * callbacks, the menu refresh and the quit request post their work to the main thread through
 * on_main_thread; the tray's stop tasks share only the stopping set, under its mutex.
 */
#include "app/shell.hpp"

#include "app/deep_link.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/tray_menu.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "server/manager/app_state.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <mutex>
#include <set>

namespace hq::app {

namespace {

const log::Logger& logger() { return log::get(log::kRoot); }

// Runs `work` on the main thread's event loop.
void on_main_thread(std::function<void()> work) {
  // The function moves to the heap so it outlives this call; the destroy notify given last deletes
  // it once GLib is done with the source.
  auto* job = new std::function<void()>(std::move(work));
  // With a null context this is the default main context: if the caller already owns it, the
  // function runs at once, inside this call, otherwise it is queued at default priority.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes each job run exactly once.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// argv for GApplication: the program name, then the arguments.
struct Argv {
  // The pointers are taken only after the program name is inserted, because the insertion may move
  // the strings; they stay valid as long as this object.
  explicit Argv(const std::vector<std::string>& args) : texts(args) {
    texts.insert(texts.begin(), "hollowquill");
    for (auto& text : texts) pointers.push_back(text.data());
    // GApplication expects argv to end with a null pointer, which argc does not count.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }

  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// Decodes PNG bytes into a new pixbuf of size by size pixels; null for empty input, a decoding
// failure or a failed scale. The caller owns the result.
GdkPixbuf* load_icon(std::string_view png, int size) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns image, so only the scaled copy survives the unref of the loader below.
  GdkPixbuf* scaled = image != nullptr ? gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR) : nullptr;
  g_object_unref(loader);
  return scaled;
}

}  // namespace

// The shell on GTK 3: a GtkApplication for the single instance and the
// links, the window and the tray made at its first activation.
class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(const AppContext& context);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  core::Status open() override;
  bool is_remote() const override;
  int hand_over(const std::vector<std::string>& args) override;
  int run(ShellRun run, const std::vector<std::string>& args) override;
  void refuse_to_start(const std::string& sentence) override;
  void web_server_listening(std::uint16_t port) override;
  void web_server_failed(std::string reason, std::uint16_t port) override;
  void request_quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct GtkShell::Impl {
  const AppContext& context;
  GtkApplication* app = nullptr;
  ShellRun run;
  GdkPixbuf* icon = nullptr;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  // Kept so a window made later by set_up still shows what the web server reported before it
  // existed.
  std::optional<std::uint16_t> port;
  std::optional<std::pair<std::string, std::uint16_t>> failure;
  bool quitting = false;
  bool refused = false;  // this instance does not start: links and activations make nothing
  // When non-zero, run returns it instead of g_application_run's status; set_up sets 101 when the
  // icon cannot be loaded.
  int exit_status = 0;

  // Guards stopping, which the main thread and the stop tasks on the executor both touch.
  std::mutex stops_mutex;
  std::set<server::ServerId> stopping;  // stops started from the tray, still running

  explicit Impl(const AppContext& ctx) : context(ctx) {}

  // The first activation or link makes the window and the tray.
  bool set_up() {
    // A window marks set-up as done, so later activations and links reuse it.
    if (window) return true;
    icon = load_icon(context.icon_png, 32);
    // Without an icon the application quits and set_up reports false, so the callers make and open
    // nothing.
    if (icon == nullptr) {
      std::fprintf(stderr, "error while running Hollowquill: no default window icon\n");
      exit_status = 101;
      g_application_quit(G_APPLICATION(app));
      return false;
    }
    gtk_window_set_default_icon(icon);
    std::optional<std::filesystem::path> storage;
    // Without a data folder MainWindow gets no storage path.
    if (run.data_dir) storage = *run.data_dir / "webview";
    window = std::make_unique<MainWindow>(app, context, storage, icon);
    // A reported failure is shown in preference to a port, whichever arrived first.
    if (failure) {
      window->server_failed(failure->first, failure->second);
    } else if (port) {
      window->server_listening(*port);
    }
    tray = std::make_unique<Tray>(icon_folder(), [this](const std::string& id) { on_menu_item(id); });
    const std::vector<server::ServerInstance> none;
    // Until the refresh task's first read, the menu is the empty list's: the disabled no-servers
    // entry.
    tray->set_items(tray_menu_items(none));
    start_menu_refresh();
    return true;
  }

  // The tray host reads the icon from a file.
  std::filesystem::path icon_folder() const {
    // Without a data folder the icon goes below the user cache folder. Failing to create the
    // folder or write the file is not reported; the folder is returned either way.
    std::filesystem::path folder =
        run.data_dir ? *run.data_dir / "icons" : std::filesystem::path(g_get_user_cache_dir()) / "hollowquill" / "icons";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / "hollowquill.png", std::ios::binary | std::ios::trunc);
    out.write(context.icon_png.data(), static_cast<std::streamsize>(context.icon_png.size()));
    return folder;
  }

  void start_menu_refresh() {
    auto refresh = [this]() -> core::Task<void> {
      // Subscribing before the first list read means a status change during that read still wakes
      // the loop.
      auto status = run.state->status().subscribe();
      for (;;) {
        auto servers = co_await run.state->manager()->list();
        // The items travel in a shared pointer to the main thread, since the tray is touched only
        // there.
        auto items = std::make_shared<std::vector<TrayItem>>(tray_menu_items(servers));
        on_main_thread([this, items] { tray->set_items(*items); });
        auto message = co_await status.recv();
        // The loop, and the task, end once the status channel is closed.
        if (message.is_closed()) co_return;
        // Any message, or a gap after falling behind, only says "read the
        // list again"; what else is queued already is covered by that read.
        for (auto more = status.try_recv(); !more.is_empty(); more = status.try_recv()) {
          if (more.is_closed()) co_return;
        }
      }
    };
    core::spawn(run.executor, refresh);
  }

  void on_menu_item(const std::string& id) {
    const auto action = tray_action(id);
    // Identifiers without an action, such as "none", are ignored.
    if (!action) return;
    switch (action->kind) {
      // The window exists here, since set_up makes it before the tray.
      case TrayAction::Kind::open: window->bring_forward(); break;
      case TrayAction::Kind::quit: begin_quit(); break;
      case TrayAction::Kind::stop: stop_from_tray(action->server); break;
    }
  }

  // A second choice of the same entry while its stop runs does nothing.
  void stop_from_tray(server::ServerId id) {
    {
      std::lock_guard lock(stops_mutex);
      if (!stopping.insert(id).second) return;
    }
    auto stop = [this, manager = run.state->manager(), id]() -> core::Task<void> {
      auto stopped = co_await manager->stop(id);
      (void)stopped;  // the menu follows the server's real status
      // The id leaves the set whatever stop returned, so the entry can be chosen again.
      std::lock_guard lock(stops_mutex);
      stopping.erase(id);
    };
    core::spawn(run.executor, stop);
  }

  void begin_quit() {
    // Only the first request counts; the flag is touched on the main thread alone, where
    // request_quit posts too.
    if (quitting) return;
    quitting = true;
    if (window) window->bring_forward();
    auto quit = [this]() -> core::Task<void> {
      // before_quit runs to its end on the executor before the quit is posted back to the main
      // thread, where g_application_quit ends run's event loop.
      if (run.before_quit) co_await run.before_quit();
      on_main_thread([this] { g_application_quit(G_APPLICATION(app)); });
    };
    core::spawn(run.executor, quit);
  }

  void open_link(const std::string& link) {
    const DeepLink read = read_deep_link(link);
    switch (read.kind) {
      case DeepLink::Kind::ignored: return;
      case DeepLink::Kind::invalid_id:
        logger().warn("ignoring deep link with an invalid server id", {{"id", read.id_text}});
        return;
      case DeepLink::Kind::server:
        logger().debug("opening a server page from a link", {{"path", read.path}});
        // The window exists: open_link is called only from on_open after set_up succeeded.
        window->bring_forward();
        window->open_page(read.path);
        return;
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->refused) return;
    // A failed set_up has already asked the application to quit.
    if (self->set_up()) self->window->bring_forward();
  }

  static void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->refused || !self->set_up()) return;
    // Like the launch link, only a single argument counts as a link.
    if (count != 1) {
      self->window->bring_forward();
      return;
    }
    gchar* uri = g_file_get_uri(files[0]);
    // A file without a URI is passed on as an empty link.
    const std::string link = uri != nullptr ? uri : "";
    g_free(uri);
    self->window->bring_forward();
    self->open_link(link);
  }
};

GtkShell::GtkShell(const AppContext& context) : impl_(std::make_unique<Impl>(context)) {}

GtkShell::~GtkShell() {
  // open may never have made the application.
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

core::Status GtkShell::open() {
  // With no arguments to parse, this fails only when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return core::Error("the display cannot be opened");
  // G_APPLICATION_HANDLES_OPEN makes launch arguments arrive at on_open as files.
  impl_->app = gtk_application_new(impl_->context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  // The handlers get Impl, which lives as long as the shell.
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  g_signal_connect(impl_->app, "open", G_CALLBACK(Impl::on_open), impl_.get());
  GError* error = nullptr;
  // Registration decides whether this process is the primary instance or a remote one, which
  // is_remote then reports.
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::Error("could not register on the session bus: " + reason);
  }
  return core::success();
}

bool GtkShell::is_remote() const {
  return impl_->app != nullptr && g_application_get_is_remote(G_APPLICATION(impl_->app));
}

int GtkShell::hand_over(const std::vector<std::string>& args) {
  // On a remote instance, running the application hands the arguments to the primary one and
  // returns its status.
  Argv argv(args);
  return g_application_run(G_APPLICATION(impl_->app), argv.argc(), argv.argv());
}

int GtkShell::run(ShellRun run, const std::vector<std::string>& args) {
  // Stored before the loop starts, since set_up and the spawned tasks read it.
  impl_->run = std::move(run);
  Argv argv(args);
  const int status = g_application_run(G_APPLICATION(impl_->app), argv.argc(), argv.argv());
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

void GtkShell::refuse_to_start(const std::string& sentence) {
  // Another launch in this session may still hand its link to this instance
  // while the dialog is up; it finds nothing to open.
  impl_->refused = true;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Hollowquill");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = load_icon(impl_->context.icon_png, 32);
  if (icon != nullptr) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    g_object_unref(icon);
  }
  // Blocks in a nested loop until the user closes the dialog.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // After the destroy, the pending events are processed so the dialog leaves the screen before
  // this returns.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void GtkShell::web_server_listening(std::uint16_t port) {
  Impl* impl = impl_.get();
  // The port is stored on the main thread, where set_up reads it, so a window made afterwards
  // shows it too.
  on_main_thread([impl, port] {
    impl->port = port;
    if (impl->window) impl->window->server_listening(port);
  });
}

void GtkShell::web_server_failed(std::string reason, std::uint16_t port) {
  Impl* impl = impl_.get();
  on_main_thread([impl, reason = std::move(reason), port] {
    impl->failure.emplace(reason, port);
    if (impl->window) impl->window->server_failed(reason, port);
  });
}

void GtkShell::request_quit() {
  Impl* impl = impl_.get();
  on_main_thread([impl] { impl->begin_quit(); });
}

}  // namespace hq::app

// What the program looks up when it opens this module.
static_assert(std::string_view(hq::app::kDesktopShellEntry) == "hollowquill_desktop_shell_v2");
// Exported with C linkage and default visibility so the program can find it by name; the caller
// owns the new shell, and context must outlive it.
extern "C" __attribute__((visibility("default"))) hq::app::DesktopShell* hollowquill_desktop_shell_v2(
    const hq::app::AppContext* context) {
  return new hq::app::GtkShell(*context);
}
