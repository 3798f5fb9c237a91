/*
 * Turns each of a server's notices into a background post to its webhook. Each notify_ call builds
 * a Notice and passes it to post, which wraps send_embed in a job queued on SerialQueues under the
 * webhook address, so notices to one webhook go out in order. The queues run on the blocking
 * pool's executor. A failed send writes one warning naming the notice kind and the error message.
 */
#include "discord/notifier.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace hq::discord {
namespace {

core::Task<void> post_notice(std::shared_ptr<const WebhookSettings> settings, std::string webhook, Notice notice,
                             std::string what) {
  // The error message is passed on as send_embed gives it, with no further change here.
  auto sent = co_await send_embed(*settings, std::move(webhook), std::move(notice));
  if (!sent) {
    log::get(log::kDiscordWebhook)
        .warn(fmt::format("discord webhook ({}) failed", what), {{"err", sent.error().message}});
  }
}

}  // namespace

// Posts block on their request, so the notices run on the blocking pool.
Notifier::Notifier(WebhookSettings settings)
    : settings_(std::make_shared<const WebhookSettings>(std::move(settings))),
      queues_(core::blocking_pool().get_executor()) {}

void Notifier::post(std::string webhook, Notice notice, std::string what) {
  // Copied before the capture below moves webhook away; the queue key is the address as given,
  // before any trimming.
  std::string key = webhook;
  // Each call copies the captured values into post_notice, which takes them by value.
  auto job = [settings = settings_, webhook = std::move(webhook), notice = std::move(notice),
              what = std::move(what)]() { return post_notice(settings, webhook, notice, what); };
  queues_.post(key, std::move(job));
}

void Notifier::notify_online(std::string webhook, std::string server_name, std::string address, std::uint16_t port) {
  post(std::move(webhook), online_notice(server_name, address, port), "online");
}

void Notifier::notify_offline(std::string webhook, std::string server_name) {
  post(std::move(webhook), offline_notice(server_name), "offline");
}

void Notifier::notify_crash(std::string webhook, std::string server_name, std::string cause, bool backup_saved) {
  post(std::move(webhook), crash_notice(server_name, cause, backup_saved), "crash");
}

void Notifier::notify_player_count(std::string webhook, std::string server_name, std::uint32_t online,
                                   std::uint32_t max_players) {
  post(std::move(webhook), player_count_notice(server_name, online, max_players), "player count");
}

}  // namespace hq::discord
