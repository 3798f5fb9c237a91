#pragma once
// Which webhook addresses notices may be posted to: https addresses on
// Discord's webhook hosts with a path under /api/webhooks/. Plain http is
// accepted only for a loopback host that the host list names (local fakes).
// The address is a secret (its path holds the webhook's token), so no text
// here repeats it.

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace hq::discord {

// discord.com, discordapp.com, canary.discord.com, ptb.discord.com.
std::vector<std::string> default_webhook_hosts();

// HOLLOWQUILL_DISCORD_HOSTS (comma-separated) when set, otherwise the
// defaults; read once per process.
const std::vector<std::string>& webhook_hosts();

// The address without the white space around it (the settings keep what the
// user typed; requests go to the trimmed address).
std::string trimmed_address(std::string_view address);

// Refuses any other address (white space around it aside) with a sentence that tells what is accepted.
core::Status check_webhook_address(std::string_view address, const std::vector<std::string>& hosts = webhook_hosts());

// `text` with the webhook address, and any webhook token in it, left out
// (for error texts that came from the HTTP client).
std::string without_address(std::string text, std::string_view address);

}  // namespace hq::discord
