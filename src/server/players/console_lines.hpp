#pragma once
// Recognising player events in the console lines a game server writes.
//
// Only lines the server itself writes count: the message must follow the
// server's own log-line prefix and have the exact form of the server's join,
// leave or refusal message. Player chat ("<Steve> Alex joined the game"), a
// /say or /me line, or any text a player can type therefore never reads as
// an event, whatever it contains. Colour codes (ANSI escape sequences and
// the game's "§x" codes) are removed before a line is examined.

#include <optional>
#include <string>
#include <string_view>

#include "server/model/server_config.hpp"

namespace hq::server::players {

// A join or a leave seen on the console.
struct PlayerEvent {
  std::string name;
  bool joined = false;

  friend bool operator==(const PlayerEvent&, const PlayerEvent&) = default;
};

// What one console line says about players.
struct LineEvent {
  enum class Kind { join, leave, refused };  // refused: a login turned away by the allow list
  Kind kind = Kind::join;
  std::string name;

  friend bool operator==(const LineEvent&, const LineEvent&) = default;
};

// A player name: 1 to 16 bytes, each an ASCII letter, digit or "_".
bool valid_player_name(std::string_view name) noexcept;

// A Bedrock gamertag as the Bedrock server prints it: the same, with spaces
// allowed between the characters ("nod dd").
bool valid_gamertag(std::string_view name) noexcept;

// The line without ANSI escape sequences and "§x" colour codes.
std::string strip_colour_codes(std::string_view line);

// The join or leave a line announces. Java editions (java, javageyser):
// "<prefix>Steve joined the game" / "<prefix>Steve left the game" (an optional
// final full stop, and the renamed form "Steve (formerly known as Old) joined
// the game"). Bedrock: "<prefix>Player connected: Steve, xuid: ..." /
// "<prefix>Player disconnected: Steve, ...", the name (a gamertag, which may
// hold spaces) trimmed of white space.
std::optional<PlayerEvent> parse_join_leave(Edition edition, std::string_view line);

// The player a Java server refused because of its allow list, in the forms
// the servers print it:
//   "<prefix>Disconnecting Steve (/127.0.0.1:50442): You are not whitelisted on this server!"   Spigot, Paper
//   "<prefix>Steve (/127.0.0.1:50442) lost connection: You are not white-listed on this server!" vanilla
//   "<prefix>Steve lost connection: You are not white-listed on this server!"
// Older vanilla servers name the player's game profile in place of the name
// ("com.mojang.authlib.GameProfile@…[id=…,name=Steve,…]"). The parentheses
// hold anything up to the first closing one (an address, or a placeholder such
// as "IP HIDDEN"). The word "whitelist" or "white-listed" (any letter case)
// must stand in the server's reason after the name. Bedrock servers print no
// such line.
std::optional<std::string> parse_whitelist_rejection(Edition edition, std::string_view line);

// Both recognisers in one: a join, a leave, a refused login or nothing.
std::optional<LineEvent> classify_console_line(Edition edition, std::string_view line);

}  // namespace hq::server::players
