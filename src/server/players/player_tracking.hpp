#pragma once
// Keeping a server's player fields up to date from its console lines.
//
// The standard-output task of a running server, for each line:
//
//   auto event = players::classify_console_line(edition, line);   // no lock
//   players::Effect effect;
//   if (event) { /* server map write lock */ effect = players::apply_line_event(instance, *event); }
//   if (effect.save_registry) save_registry_soon();                // not awaited
//   if (effect.notice) discord::webhook::notify_player_count(...);
//   // then publish the line on the console channel
//
// apply_console_line does the first two steps at once for a caller that
// already holds the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/timestamp.hpp"
#include "server/model/server_instance.hpp"
#include "server/players/console_lines.hpp"

namespace hq::server::players {

// What the Discord player-count notice needs, copied out of the record.
struct PlayerCountNotice {
  std::string webhook_url;
  std::string server_name;
  std::uint32_t online = 0;
  std::uint32_t max_players = 0;

  friend bool operator==(const PlayerCountNotice&, const PlayerCountNotice&) = default;
};

// What the caller has to do after a line changed the record.
struct Effect {
  bool save_registry = false;               // a join or leave: ask for a write of registry.json
  std::optional<PlayerCountNotice> notice;  // send the player-count notice

  friend bool operator==(const Effect&, const Effect&) = default;
};

// Applies one recognised event to the record. A join or a leave updates
// online_players, known_players (last_seen = now) and player_count and asks
// for a registry save, plus the notice when the server has a webhook and
// player-count updates on. A refused login on a private server adds the name
// to pending_join_requests once and asks for nothing (the next save of any
// kind writes it).
Effect apply_line_event(ServerInstance& instance, const LineEvent& event,
                        codec::Timestamp now = codec::Timestamp::now());

// classify_console_line and apply_line_event in one; nothing to do for a line
// that says nothing about players.
Effect apply_console_line(ServerInstance& instance, Edition edition, std::string_view line,
                          codec::Timestamp now = codec::Timestamp::now());

}  // namespace hq::server::players
