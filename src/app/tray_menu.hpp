#pragma once
// The tray menu as data: built whole from the server list, and the action an
// item's identifier stands for. The desktop shell turns the items into menu
// entries and the actions into work.

#include "server/model/server_instance.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hq::app {

inline constexpr std::string_view kOpenLabel = "Open Dashboard";
inline constexpr std::string_view kNoServersLabel = "No servers running";
inline constexpr std::string_view kQuitLabel = "Quit Hollowquill (stops all servers)";

struct TrayItem {
  enum class Kind { entry, separator };
  Kind kind = Kind::entry;
  std::string id;  // "open", "stop:<id>", "none", "quit"; empty for separators
  std::string label;
  bool enabled = true;

  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// The servers whose status is anything but offline, in list order.
std::vector<const server::ServerInstance*> running_servers(std::span<const server::ServerInstance> servers);

// "Open Dashboard", a separator, a stop entry per running server (or the
// disabled "No servers running"), a separator, the quit entry.
std::vector<TrayItem> tray_menu_items(std::span<const server::ServerInstance> servers);

struct TrayAction {
  enum class Kind { open, stop, quit };
  Kind kind = Kind::open;
  server::ServerId server;  // stop
};

// The action of an item identifier; none for "none", separators and a
// "stop:" whose id is not a UUID.
std::optional<TrayAction> tray_action(std::string_view id);

}  // namespace hq::app
