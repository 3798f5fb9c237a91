#pragma once
// Posting one notice to a Discord webhook. Each post is one request with a
// 10 s limit that follows no redirects; an answer from 400 to 599 is an
// error, any other is success (the body is not read). A 429 answer is
// honoured once: after the wait it names (when not longer than
// `longest_retry_wait`) the notice is posted once more.
//
// Error texts never hold the webhook address.

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "discord/message.hpp"
#include "discord/webhook_address.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hq::discord {

struct WebhookSettings {
  std::vector<std::string> hosts = webhook_hosts();
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds longest_retry_wait{std::chrono::seconds(120)};
  // The time of sending, and the wait after a 429.
  std::shared_ptr<core::Clock> clock = core::default_clock();
};

// Runs its request on the calling thread (the notifier calls it on the
// blocking pool) and awaits only the wait after a 429.
core::Task<core::Status> send_embed(const WebhookSettings& settings, std::string webhook, Notice notice);

}  // namespace hq::discord
