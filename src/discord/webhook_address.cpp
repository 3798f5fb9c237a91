/*
 * Decides which webhook addresses notices may go to, and removes the address from error texts.
 * webhook_hosts builds the host list once per process, from an environment variable or from the
 * defaults. check_webhook_address trims, parses and tests an address against that list; every
 * refusal is a sentence built from the list's first host. without_address masks the whole address,
 * and any token after /api/webhooks/, inside a text. Host comparisons ignore case and ignore IPv6
 * brackets on either side.
 */
#include "discord/webhook_address.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace hq::discord {
namespace {

constexpr std::string_view kWebhookPath = "/api/webhooks/";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A list entry without the brackets of an IPv6 literal.
std::string host_key(std::string_view host) {
  std::string key = lower(host);
  // Strips the brackets so that "[::1]" in the list matches a host given as ::1, and the reverse.
  if (key.size() >= 2 && key.front() == '[' && key.back() == ']') key = key.substr(1, key.size() - 2);
  return key;
}

bool is_loopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      // Any address whose first byte is 127 counts as loopback, not only 127.0.0.1.
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return lower(url.host_address()) == "localhost";
    default:
      return false;
  }
}

core::Error refusal(const std::vector<std::string>& hosts) {
  // An empty host list still yields a sentence, one that names discord.com.
  return core::Error(fmt::format(
      "the Discord webhook address must be an https://{}/api/webhooks/… address (copy it from the channel's "
      "Integrations settings)",
      hosts.empty() ? std::string("discord.com") : hosts.front()));
}

}  // namespace

std::vector<std::string> default_webhook_hosts() {
  return {"discord.com", "discordapp.com", "canary.discord.com", "ptb.discord.com"};
}

const std::vector<std::string>& webhook_hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    if (const char* value = std::getenv("HOLLOWQUILL_DISCORD_HOSTS"); value != nullptr) {
      std::string_view text(value);
      while (!text.empty()) {
        const auto comma = text.find(',');
        // Each comma-separated item is trimmed and lower-cased, and empty items are dropped, so "
        // A, ,b " gives a and b.
        std::string item = trimmed_address(text.substr(0, comma));
        if (!item.empty()) list.push_back(lower(item));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
    }
    // A variable that yields no item at all falls back to the defaults.
    return list.empty() ? default_webhook_hosts() : list;
  }();
  return hosts;
}

std::string trimmed_address(std::string_view address) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = address.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(address.substr(first, address.find_last_not_of(kSpace) - first + 1));
}

core::Status check_webhook_address(std::string_view address, const std::vector<std::string>& hosts) {
  const std::string text = trimmed_address(address);  // the parsed view points into it
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return refusal(hosts);
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = lower(url.scheme());
  // An address with userinfo or a fragment, or without a host, is refused before the host is
  // looked up.
  if (url.has_userinfo() || url.has_fragment() || url.host_address().empty()) return refusal(hosts);
  const std::string host = host_key(url.host_address());
  const bool listed = std::any_of(hosts.begin(), hosts.end(),
                                  [&](const std::string& entry) { return host_key(entry) == host; });
  if (!listed) return refusal(hosts);
  if (scheme != "https" && !(scheme == "http" && is_loopback(url))) return refusal(hosts);
  const std::string_view path = url.encoded_path();
  // The path must go on past the prefix, so /api/webhooks/ alone is refused.
  if (!path.starts_with(kWebhookPath) || path.size() == kWebhookPath.size()) return refusal(hosts);
  return core::success();
}

std::string without_address(std::string text, std::string_view address) {
  constexpr std::string_view kHidden = "(the webhook address)";
  if (!address.empty()) {
    // The search resumes after the inserted placeholder, so the placeholder itself is never
    // searched again.
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at + kHidden.size())) {
      text.replace(at, address.size(), kHidden);
    }
  }
  // What the client may have rewritten of the address still carries the token.
  for (auto at = text.find(kWebhookPath); at != std::string::npos; at = text.find(kWebhookPath, at + 1)) {
    const auto begin = at + kWebhookPath.size();
    const auto end = text.find_first_of(" )\"'", begin);
    text.replace(begin, (end == std::string::npos ? text.size() : end) - begin, "…");
  }
  return text;
}

}  // namespace hq::discord
