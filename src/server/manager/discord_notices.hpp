#pragma once
// The manager's notices posted to each server's Discord webhook.

#include "discord/webhook.hpp"
#include "server/manager/services.hpp"

#include <memory>

namespace hq::server {

std::shared_ptr<Notices> discord_notices(discord::WebhookSettings settings = {});

}  // namespace hq::server
