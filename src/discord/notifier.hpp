#pragma once
// The four Discord notices of a server. Each call returns at once; the notice
// is posted in the background, after the notices posted before it to the same
// webhook (so a channel sees a server's online notice before its offline
// notice). A failure writes one warning, without the address, and the notice
// is dropped.

#include "core/serial_queues.hpp"
#include "discord/webhook.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace hq::discord {

class Notifier {
 public:
  explicit Notifier(WebhookSettings settings = {});

  void notify_online(std::string webhook, std::string server_name, std::string address, std::uint16_t port);
  void notify_offline(std::string webhook, std::string server_name);
  void notify_crash(std::string webhook, std::string server_name, std::string cause, bool backup_saved);
  void notify_player_count(std::string webhook, std::string server_name, std::uint32_t online,
                           std::uint32_t max_players);

  // Notices handed over and not yet posted or dropped.
  std::size_t pending() const { return queues_.pending(); }

 private:
  // `what` names the notice in the warning: "online", "offline", "crash", "player count".
  void post(std::string webhook, Notice notice, std::string what);

  std::shared_ptr<const WebhookSettings> settings_;
  core::SerialQueues queues_;
};

}  // namespace hq::discord
