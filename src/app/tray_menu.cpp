/*
 * Builds the tray menu as plain data and maps entry ids back to actions; the ids that
 * tray_menu_items writes are the ones tray_action reads.
 */
#include "app/tray_menu.hpp"

namespace hq::app {

// The pointers point into servers, so they stay valid only as long as its storage does.
std::vector<const server::ServerInstance*> running_servers(std::span<const server::ServerInstance> servers) {
  std::vector<const server::ServerInstance*> running;
  for (const auto& server : servers) {
    if (server.status != server::ServerStatus::offline) running.push_back(&server);
  }
  return running;
}

std::vector<TrayItem> tray_menu_items(std::span<const server::ServerInstance> servers) {
  std::vector<TrayItem> items;
  items.push_back({TrayItem::Kind::entry, "open", std::string(kOpenLabel), true});
  items.push_back({TrayItem::Kind::separator, "", "", true});
  const auto running = running_servers(servers);
  for (const auto* server : running) {
    // For a server named Alpha the id is "stop:" followed by its id text, and the label is Stop
    // "Alpha".
    items.push_back({TrayItem::Kind::entry, "stop:" + server->id.to_string(), "Stop \"" + server->config.name + "\"", true});
  }
  if (running.empty()) items.push_back({TrayItem::Kind::entry, "none", std::string(kNoServersLabel), false});
  items.push_back({TrayItem::Kind::separator, "", "", true});
  items.push_back({TrayItem::Kind::entry, "quit", std::string(kQuitLabel), true});
  return items;
}

std::optional<TrayAction> tray_action(std::string_view id) {
  if (id == "open") return TrayAction{TrayAction::Kind::open, {}};
  if (id == "quit") return TrayAction{TrayAction::Kind::quit, {}};
  constexpr std::string_view kStop = "stop:";
  if (id.starts_with(kStop)) {
    // A text after "stop:" that does not parse gives no action, like an unknown id.
    if (auto server = codec::Uuid::parse(id.substr(kStop.size()))) return TrayAction{TrayAction::Kind::stop, *server};
  }
  return std::nullopt;
}

}  // namespace hq::app
