/*
 * Sends one notice to a Discord webhook and reports the outcome as a Status. send_embed trims the
 * address, checks it against the allowed hosts and posts the JSON body once, with redirects off
 * and a single time limit. On HTTP 429 it waits for the time the answer asks for, if that is no
 * longer than longest_retry_wait, and posts once more with a fresh timestamp. Transport errors
 * have the webhook address removed from their text, and any final status from 400 to 599 becomes
 * an error.
 */
#include "discord/webhook.hpp"

#include "core/codec/codec.hpp"
#include "core/http/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace hq::discord {
namespace {

struct RateLimitAnswer {
  std::optional<double> retry_after;  // seconds
};

inline auto describe(codec::tag_t<RateLimitAnswer>) {
  return codec::record<RateLimitAnswer>("RateLimitAnswer",
                                        codec::field("retry_after", &RateLimitAnswer::retry_after));
}

// How long a 429 asks to wait: the body's retry_after (fractional seconds),
// else the Retry-After header (whole seconds).
std::optional<std::chrono::milliseconds> retry_wait(const core::http::Response& answer) {
  std::optional<double> seconds;
  // The body's retry_after is used first, and the header only when the body gives none.
  if (auto body = codec::read<RateLimitAnswer>(answer.body); body && body.value().retry_after) {
    seconds = body.value().retry_after;
  }
  if (!seconds) {
    if (auto header = answer.header("Retry-After")) {
      double value = 0;
      const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
      // The whole header must parse as a number: "5" gives 5.0 and "5s" is ignored.
      if (error == std::errc() && end == header->data() + header->size()) seconds = value;
    }
  }
  // Rejects NaN, infinities, negative values and anything above 86400 s.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400) return std::nullopt;
  // Rounded up to whole milliseconds: 0.3421 s is 342.1 ms, which becomes 343 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
}

core::http::Client webhook_client(const WebhookSettings& settings) {
  core::http::Settings http;
  http.connect_timeout = settings.time_limit;
  http.total_timeout = settings.time_limit;
  // Set to 0 so a redirect is not followed.
  http.max_redirects = 0;  // a redirect is an error: the notice goes nowhere else
  return core::http::Client(http);
}

core::Result<core::http::Response> post_once(const core::http::Client& client, const std::string& webhook,
                                             const std::string& body) {
  auto answer = client.post(webhook, body, "application/json");
  if (!answer) {
    return core::Error("could not post to the Discord webhook: " + without_address(answer.error().message, webhook));
  }
  return answer;
}

core::Error status_refusal(long status) {
  return core::Error(fmt::format("the Discord webhook answered with HTTP status {}", status));
}

}  // namespace

core::Task<core::Status> send_embed(const WebhookSettings& settings, std::string given, Notice notice) {
  const std::string webhook = trimmed_address(given);
  if (auto allowed = check_webhook_address(webhook, settings.hosts); !allowed) co_return allowed;
  const core::http::Client client = webhook_client(settings);
  auto answer = post_once(client, webhook, message_body(notice, settings.clock->utc_now()));
  if (!answer) co_return answer.error();
  if (answer->status == 429) {
    const auto wait = retry_wait(*answer);
    if (!wait) co_return core::Error("the Discord webhook is rate limited (HTTP status 429) and named no wait");
    // The error text rounds up to seconds, so a wait of 2500 ms is reported as 3 s.
    if (*wait > settings.longest_retry_wait) {
      co_return core::Error(fmt::format("the Discord webhook is rate limited (HTTP status 429) for {} s",
                                        std::chrono::ceil<std::chrono::seconds>(*wait).count()));
    }
    co_await settings.clock->sleep_for(*wait);
    // Only one retry. If the second answer is also 429, the status check below turns it into an
    // error.
    answer = post_once(client, webhook, message_body(notice, settings.clock->utc_now()));
    if (!answer) co_return answer.error();
  }
  // Any status outside 400 to 599 counts as success.
  if (answer->status >= 400 && answer->status <= 599) co_return status_refusal(answer->status);
  co_return core::success();
}

}  // namespace hq::discord
