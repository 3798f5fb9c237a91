/*
 * Helpers for end-to-end desktop tests: a private Xvfb display, launching the program with a
 * temporary home, writing a server registry entry, finding processes by working folder, plain HTTP
 * requests, reading and clicking the tray menu over D-Bus, and finding, closing and capturing
 * windows through X11. Tray calls go through one cached session bus connection to the dbusmenu
 * GetLayout and Event methods. Window helpers open each display once through GDK, walk the whole X
 * window tree and match windows by exact title.
 */
#include "desktop_session.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace hq::desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bus name and menu path of the program's tray; tray_menu and click_tray_entry use both,
// instance_on_bus the name.
constexpr const char* kBusName = "org.hollowquill.Hollowquill";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/hollowquill/Menu";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The static keeps the first result, connection or null, for the rest of the process.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

}  // namespace

// ---- the display -------------------------------------------------------------

VirtualDisplay::VirtualDisplay() {
  platform::Command command;
  command.program = "Xvfb";
  // -displayfd 1 makes Xvfb pick a free display number and print it on standard output, read
  // below; -nolisten tcp keeps it to local sockets.
  command.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  auto started = platform::Process::spawn(command);
  // If Xvfb cannot start, name_ stays empty and the destructor has nothing to stop.
  if (!started) return;
  server_.emplace(std::move(*started));
  const auto out = server_->take_stdout();
  std::string number;
  // Polls every 200 ms until a newline arrives or 20 seconds pass; end of file or a read error
  // stops early.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{out.get(), POLLIN, 0};
    if (::poll(&watch, 1, 200) <= 0) continue;
    char chunk[32];
    const auto got = ::read(out.get(), chunk, sizeof chunk);
    if (got <= 0) break;
    number.append(chunk, static_cast<std::size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (!number.empty()) name_ = ":" + number;
}

// SIGTERM, then wait, so the server is reaped before the object goes.
VirtualDisplay::~VirtualDisplay() {
  if (server_) {
    ::kill(static_cast<pid_t>(server_->pid()), SIGTERM);
    (void)server_->wait();
  }
}

// ---- the program -----------------------------------------------------------

fs::path data_folder(const test::TempDir& home) { return test::ProgramFolders(home.path()).data(); }

namespace {

// Turns the test's options into a ProgramRun launch with the port, debug logging, the X11 backend
// and no accessibility bridge; a launch error becomes a thrown runtime_error.
test::ProgramRun start(const test::TempDir& home, ProgramOptions options, std::string log_name) {
  test::ProgramOptions run;
  run.args = std::move(options.args);
  run.log_name = std::move(log_name);
  run.environment = {
      {"HOLLOWQUILL_PORT", options.port},
      {"HOLLOWQUILL_LOG", "info,hollowquill=debug,hollowquill::web=debug"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
  // DISPLAY is set only when a display name was given.
  if (!options.display.empty()) run.environment.emplace_back("DISPLAY", options.display);
  auto started = test::ProgramRun::launch(HQ_PROGRAM, test::ProgramFolders(home.path()), std::move(run));
  if (!started) throw std::runtime_error("could not start the program: " + started.error().message);
  return std::move(*started);
}

}  // namespace

Program::Program(const test::TempDir& home, ProgramOptions options, std::string log_name)
    : ProgramRun(start(home, std::move(options), std::move(log_name))) {}

void Program::terminate() { (void)signal(SIGTERM); }

// ---- servers -----------------------------------------------------------------

std::filesystem::path server_folder(const test::TempDir& home, const std::string& id) {
  return data_folder(home) / "servers" / id;
}

// The game's current log; an unreadable file gives an empty string.
std::string game_log(const test::TempDir& home, const std::string& id) {
  return read_text(server_folder(home, id) / "logs" / "latest.log");
}

std::string add_standin_server(const test::TempDir& home, const std::string& name) {
  const fs::path data = data_folder(home);
  // The managed Java runtime the start looks for: this machine's Java.
  fs::create_directories(data / "jre-21" / "bin");
  std::error_code ec;
  // The error code keeps a repeat call from throwing when the link already exists.
  fs::create_symlink(HQ_JAVA, data / "jre-21" / "bin" / "java", ec);

  // A fixed id, so the registry key, the folder and the return value always agree.
  const std::string id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  std::string json_name;
  // Quotes and backslashes get a backslash so the name can sit inside a JSON string.
  for (const char c : name) {
    if (c == '"' || c == '\\') json_name += '\\';
    json_name += c;
  }
  const fs::path folder = server_folder(home, id);
  fs::create_directories(folder);
  fs::copy_file(HQ_STANDIN_JAR, folder / "server.jar", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "server.properties") << "server-port=0\n";
  std::ofstream(folder / "eula.txt") << "eula=true\n";
  // Replaces the whole registry with this single offline entry, keyed by id, with backups, crash
  // diagnostics and auto restart off; the raw strings splice in the id and escaped name.
  std::ofstream(data / "servers" / "registry.json") << R"({
  ")" << id << R"(": {
    "id": ")" << id << R"(",
    "config": {
      "name": ")" << json_name << R"(", "edition": "java", "version": "1.21.1", "loader": "vanilla",
      "ram_mb": 512, "port": 0, "bedrock_port": null, "java_major": 21, "view_distance": 10,
      "simulation_distance": 10, "cpu_limit_percent": null, "backup_enabled": false,
      "backup_interval_secs": 300, "max_backups": 10, "discord_webhook_url": null,
      "discord_player_count_updates": false, "crash_diagnostics_enabled": false,
      "auto_restart_on_crash": false, "lan_broadcast_enabled": false, "difficulty": "normal",
      "private_mode": false, "lan_open": false, "force_relay": false
    },
    "status": "offline", "player_count": 0, "max_players": 20, "cpu_percent": 0.0, "ram_used_mb": 0,
    "ping_ms": null, "upnp_external_address": null, "recommended_method": null, "online_players": [],
    "known_players": [], "pending_join_requests": [], "created_at": "2026-01-01T00:00:00Z",
    "last_started_at": null, "restart_recommended": false, "restart_reason": null
  }
}
)";
  return id;
}

// Keeps each numeric /proc entry whose cwd link equals the folder's weakly canonical form, so a
// path with symlinks or ".." still matches the resolved cwd; links that cannot be read are
// skipped.
std::vector<int> processes_in(const fs::path& folder) {
  std::vector<int> found;
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(folder, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// ---- HTTP --------------------------------------------------------------------

Answer http(std::uint16_t port, const std::string& method, const std::string& target) {
  namespace asio = boost::asio;
  // One HTTP/1.1 request with an empty body and Connection: close, read until the server closes; a
  // failed connect gives a default Answer.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string raw;
  char chunk[4096];
  for (;;) {
    // read_some can return bytes together with an error such as end of file, so they are appended
    // before the error ends the loop.
    const auto got = socket.read_some(asio::buffer(chunk), ec);
    raw.append(chunk, got);
    if (ec) break;
  }
  Answer answer;
  // Status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404; the
  // body is everything after the first blank line, with no chunk decoding.
  if (raw.size() > 12) answer.status = std::atoi(raw.substr(9, 3).c_str());
  if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// ---- the tray over D-Bus -----------------------------------------------------

std::optional<std::vector<MenuItem>> tray_menu() {
  GError* error = nullptr;
  // Layout from the root item (0), at unlimited depth (-1), with all properties (empty list); a
  // failure or timeout after 5 seconds gives nullopt.
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), kBusName, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::vector<MenuItem> items;
  // Child 1 of the reply is the root layout and its child 2 the children, each a variant boxing
  // its own (id, properties, children) layout.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &item.id, &properties, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the string from properties, so it is copied into item before the unref below.
    if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) item.type = text;
    gboolean enabled = TRUE;
    // enabled is overwritten only when the property is present.
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) item.enabled = enabled != FALSE;
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    items.push_back(std::move(item));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// Flattens items for comparison: separators as "---", disabled entries in parentheses, e.g. a
// disabled "Stop" becomes "(Stop)".
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item.type == "separator" ? "---" : item.enabled ? item.label : "(" + item.label + ")");
  }
  return out;
}

// Clicks the first item with exactly this label by sending a "clicked" Event; false when the menu
// cannot be read, no label matches or the call fails.
bool click_tray_entry(const std::string& label) {
  const auto items = tray_menu();
  if (!items) return false;
  for (const auto& item : *items) {
    if (item.label != label) continue;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session_bus(), kBusName, kMenuPath, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0U), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
  return false;
}

// Asks the bus daemon whether any process owns the program's bus name; a failed call counts as not
// owned.
bool instance_on_bus() {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// ---- windows -----------------------------------------------------------------

namespace {

// Each name is opened once and kept for the process, a failed open as null; the backend is limited
// to X11 before opening.
GdkDisplay* open_display(const std::string& name) {
  static std::map<std::string, GdkDisplay*> displays;
  if (auto found = displays.find(name); found != displays.end()) return found->second;
  gdk_set_allowed_backends("x11");
  GdkDisplay* display = gdk_display_open(name.c_str());
  displays[name] = display;
  return display;
}

// Depth-first walk adding every descendant of window, each child before its own subtree; a failed
// query adds nothing below that window.
void collect(Display* x, Window window, std::vector<Window>& out) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(children[i]);
    collect(x, children[i], out);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

// Picks the largest window titled as the program's main window and reports its size, map state and
// minimum size; nullopt when the display cannot be opened or no title matches.
std::optional<WindowInfo> main_window(const std::string& display_name) {
  GdkDisplay* display = open_display(display_name);
  if (display == nullptr) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  std::vector<Window> windows;
  collect(x, DefaultRootWindow(x), windows);
  std::optional<WindowInfo> best;
  for (const Window window : windows) {
    char* name = nullptr;
    if (XFetchName(x, window, &name) == 0 || name == nullptr) continue;
    const std::string title = name;
    XFree(name);
    if (title != "Hollowquill") continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, window, &attributes) == 0) continue;
    // Equal areas keep the earlier window, so a later one must be strictly larger to replace it.
    if (best && best->width * best->height >= attributes.width * attributes.height) continue;
    WindowInfo info;
    info.title = title;
    info.width = attributes.width;
    info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
    XSizeHints hints{};
    long supplied = 0;
    // Minimum size is set only when the size hints carry PMinSize; otherwise those fields keep
    // their defaults.
    if (XGetWMNormalHints(x, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
    }
    best = info;
  }
  return best;
}

// Asks every window with this exact title to close by sending WM_DELETE_WINDOW, as a window
// manager would, so each program handles its own close; returns whether any matched.
bool close_windows(const std::string& display_name, const std::string& title) {
  GdkDisplay* display = open_display(display_name);
  if (display == nullptr) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom close = XInternAtom(x, "WM_DELETE_WINDOW", False);
  std::vector<Window> windows;
  collect(x, DefaultRootWindow(x), windows);
  bool found = false;
  for (const Window window : windows) {
    char* name = nullptr;
    if (XFetchName(x, window, &name) == 0 || name == nullptr) continue;
    const bool named = title == name;
    XFree(name);
    if (!named) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(close);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    found = true;
  }
  // Flush so the messages leave before the call returns.
  XFlush(x);
  return found;
}

// Saves the root window as PNG and returns how many distinct colours appear over every fourth
// pixel in each direction, a quick measure of whether anything is drawn; 0 when the display or
// capture fails.
std::size_t save_screenshot(const std::string& display_name, const fs::path& file) {
  GdkDisplay* display = open_display(display_name);
  if (display == nullptr) return 0;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (image == nullptr) return 0;
  fs::create_directories(file.parent_path());
  gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < height; y += 4) {
    for (int xpos = 0; xpos < width; xpos += 4) {
      // Rows are addressed by rowstride, which can exceed width times channels; only the first
      // three channels form the colour key.
      const guchar* p = pixels + y * stride + xpos * channels;
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(image);
  return colours.size();
}

}  // namespace hq::desktop_test
