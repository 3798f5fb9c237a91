/*
 * Applies one classified console event to a server record and reports the follow-up work the
 * caller must do. A refusal touches only pending_join_requests, and only on a private server. A
 * join or a leave goes through the record's record_join or record_leave. It then asks for a
 * registry save and, when the config enables it, a player-count notice built from the updated
 * count.
 */
#include "server/players/player_tracking.hpp"

#include <algorithm>

namespace hq::server::players {

Effect apply_line_event(ServerInstance& instance, const LineEvent& event, codec::Timestamp now) {
  Effect effect;
  switch (event.kind) {
    case LineEvent::Kind::refused: {
      auto& pending = instance.pending_join_requests;
      // A name already pending is not added again, and the early return leaves save_registry
      // false.
      if (instance.config.private_mode && std::find(pending.begin(), pending.end(), event.name) == pending.end())
        pending.push_back(event.name);
      return effect;
    }
    case LineEvent::Kind::join:
      instance.record_join(event.name, now);
      break;
    case LineEvent::Kind::leave:
      instance.record_leave(event.name, now);
      break;
  }
  effect.save_registry = true;
  const auto& config = instance.config;
  if (config.discord_player_count_updates && config.discord_webhook_url)
    effect.notice = PlayerCountNotice{*config.discord_webhook_url, config.name, instance.player_count, instance.max_players};
  return effect;
}

Effect apply_console_line(ServerInstance& instance, Edition edition, std::string_view line, codec::Timestamp now) {
  const auto event = classify_console_line(edition, line);
  if (!event) return {};
  return apply_line_event(instance, *event, now);
}

}  // namespace hq::server::players
