/*
 * Adapts a discord::Notifier to the manager's Notices interface. discord_notices builds one from
 * webhook settings and hands it out as a shared_ptr<Notices>. Each notice moves its arguments
 * straight into the matching Notifier call, so the webhook, server name and details come with
 * every call and none are stored here.
 */
#include "server/manager/discord_notices.hpp"

#include "discord/notifier.hpp"

#include <utility>

namespace hq::server {
namespace {

class DiscordNotices final : public Notices {
 public:
  explicit DiscordNotices(discord::WebhookSettings settings) : notifier_(std::move(settings)) {}

  void notify_online(std::string webhook, std::string server_name, std::string host, std::uint16_t port) override {
    notifier_.notify_online(std::move(webhook), std::move(server_name), std::move(host), port);
  }
  void notify_offline(std::string webhook, std::string server_name) override {
    notifier_.notify_offline(std::move(webhook), std::move(server_name));
  }
  void notify_crash(std::string webhook, std::string server_name, std::string cause, bool backup_saved) override {
    notifier_.notify_crash(std::move(webhook), std::move(server_name), std::move(cause), backup_saved);
  }
  void notify_player_count(std::string webhook, std::string server_name, std::uint32_t online,
                           std::uint32_t max_players) override {
    notifier_.notify_player_count(std::move(webhook), std::move(server_name), online, max_players);
  }

 private:
  discord::Notifier notifier_;
};

}  // namespace

// Callers see only the Notices interface, because the concrete class stays in the unnamed
// namespace above.
std::shared_ptr<Notices> discord_notices(discord::WebhookSettings settings) {
  return std::make_shared<DiscordNotices>(std::move(settings));
}

}  // namespace hq::server
