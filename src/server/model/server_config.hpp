/*
 * Declares the editions, loaders and run statuses a managed server can have, the full settings
 * record of one server, and a patch of the settings that may change later. Each type has a
 * `describe` overload that gives the codec its JSON name and, for the enumerations, the exact text
 * of every value. ServerConfig lists its first six fields without `or_default`, while every later
 * field carries it. ServerConfigPatch holds 15 of ServerConfig's 23 settings; name, edition,
 * version, loader, port, bedrock_port, java_major and lan_open are not among them.
 */
#pragma once
// The settings of one managed server and the values they are made of.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/describe.hpp"

namespace hq::server {

// The JSON text of each value comes from the pairs in the matching `describe` below, not from the
// enumerator names, so a new enumerator needs its pair added there as well.
enum class Edition { java, bedrock, javageyser };
enum class Loader { vanilla, paper, fabric, forge };
enum class ServerStatus { offline, starting, online, stopping, restarting, errored };

// Maps each Edition to its lowercase text, for example Edition::javageyser to "javageyser".
inline auto describe(codec::tag_t<Edition>) {
  return codec::enumeration<Edition>(
      "Edition", {{Edition::java, "java"}, {Edition::bedrock, "bedrock"}, {Edition::javageyser, "javageyser"}});
}
inline auto describe(codec::tag_t<Loader>) {
  return codec::enumeration<Loader>("Loader", {{Loader::vanilla, "vanilla"},
                                               {Loader::paper, "paper"},
                                               {Loader::fabric, "fabric"},
                                               {Loader::forge, "forge"}});
}
// All six statuses have a text here, so a stored or sent status round-trips through the same
// spellings.
inline auto describe(codec::tag_t<ServerStatus>) {
  return codec::enumeration<ServerStatus>("ServerStatus", {{ServerStatus::offline, "offline"},
                                                           {ServerStatus::starting, "starting"},
                                                           {ServerStatus::online, "online"},
                                                           {ServerStatus::stopping, "stopping"},
                                                           {ServerStatus::restarting, "restarting"},
                                                           {ServerStatus::errored, "errored"}});
}

// The member initialisers are the defaults of the JSON forms too.
struct ServerConfig {
  std::string name;
  Edition edition = Edition::java;
  std::string version;
  Loader loader = Loader::vanilla;
  // Zero is only the initialiser; ram_mb has no `or_default`, so the JSON form is expected to
  // carry it.
  std::uint32_t ram_mb = 0;  // MiB
  std::uint16_t port = 0;
  // Empty unless set; it is kept apart from `port`, which always has a value.
  std::optional<std::uint16_t> bedrock_port;
  std::uint32_t java_major = 21;
  std::uint8_t view_distance = 10;
  std::uint8_t simulation_distance = 10;
  // An 8-bit percentage, so any value from 0 to 255 fits the type; nothing in this record limits
  // it to 100.
  std::optional<std::uint8_t> cpu_limit_percent;
  bool backup_enabled = true;
  // 300 seconds is a five-minute interval between backups.
  std::uint64_t backup_interval_secs = 300;
  std::uint32_t max_backups = 10;
  std::optional<std::string> discord_webhook_url;
  bool discord_player_count_updates = false;
  bool crash_diagnostics_enabled = true;
  bool auto_restart_on_crash = false;
  bool lan_broadcast_enabled = false;
  // Kept as free text rather than an enumeration, so any string is accepted by the codec.
  std::string difficulty = "normal";
  bool private_mode = false;
  bool lan_open = true;
  bool force_relay = false;

  // The defaulted comparison compares every member in declaration order, the optionals included.
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

inline auto describe(codec::tag_t<ServerConfig>) {
  using R = ServerConfig;
  using codec::field;
  using codec::or_default;
  // Field order here is the order the codec is given; names match the member names one for one.
  return codec::record<R>("ServerConfig",
                          field("name", &R::name),
                          field("edition", &R::edition),
                          field("version", &R::version),
                          field("loader", &R::loader),
                          field("ram_mb", &R::ram_mb),
                          field("port", &R::port),
                          field("bedrock_port", &R::bedrock_port, or_default),
                          field("java_major", &R::java_major, or_default),
                          field("view_distance", &R::view_distance, or_default),
                          field("simulation_distance", &R::simulation_distance, or_default),
                          field("cpu_limit_percent", &R::cpu_limit_percent, or_default),
                          field("backup_enabled", &R::backup_enabled, or_default),
                          field("backup_interval_secs", &R::backup_interval_secs, or_default),
                          field("max_backups", &R::max_backups, or_default),
                          field("discord_webhook_url", &R::discord_webhook_url, or_default),
                          field("discord_player_count_updates", &R::discord_player_count_updates, or_default),
                          field("crash_diagnostics_enabled", &R::crash_diagnostics_enabled, or_default),
                          field("auto_restart_on_crash", &R::auto_restart_on_crash, or_default),
                          field("lan_broadcast_enabled", &R::lan_broadcast_enabled, or_default),
                          field("difficulty", &R::difficulty, or_default),
                          field("private_mode", &R::private_mode, or_default),
                          field("lan_open", &R::lan_open, or_default),
                          field("force_relay", &R::force_relay, or_default));
}

// The settings that may change after creation; every member optional, and an
// absent member and null alike mean "not given".
struct ServerConfigPatch {
  // Because an absent member and null both mean "not given", a patch can set cpu_limit_percent or
  // discord_webhook_url but cannot turn either back to none in ServerConfig.
  std::optional<std::uint32_t> ram_mb;
  std::optional<std::uint8_t> view_distance;
  std::optional<std::uint8_t> simulation_distance;
  std::optional<std::uint8_t> cpu_limit_percent;
  std::optional<std::string> discord_webhook_url;
  std::optional<bool> discord_player_count_updates;
  std::optional<bool> backup_enabled;
  std::optional<std::uint64_t> backup_interval_secs;
  std::optional<std::uint32_t> max_backups;
  std::optional<bool> crash_diagnostics_enabled;
  std::optional<bool> auto_restart_on_crash;
  std::optional<bool> lan_broadcast_enabled;
  std::optional<std::string> difficulty;
  std::optional<bool> private_mode;
  std::optional<bool> force_relay;

  friend bool operator==(const ServerConfigPatch&, const ServerConfigPatch&) = default;
};

inline auto describe(codec::tag_t<ServerConfigPatch>) {
  using R = ServerConfigPatch;
  using codec::field;
  // No field here uses `or_default`; every member is a std::optional, so a missing field simply
  // stays empty.
  return codec::record<R>("ServerConfigPatch",
                          field("ram_mb", &R::ram_mb),
                          field("view_distance", &R::view_distance),
                          field("simulation_distance", &R::simulation_distance),
                          field("cpu_limit_percent", &R::cpu_limit_percent),
                          field("discord_webhook_url", &R::discord_webhook_url),
                          field("discord_player_count_updates", &R::discord_player_count_updates),
                          field("backup_enabled", &R::backup_enabled),
                          field("backup_interval_secs", &R::backup_interval_secs),
                          field("max_backups", &R::max_backups),
                          field("crash_diagnostics_enabled", &R::crash_diagnostics_enabled),
                          field("auto_restart_on_crash", &R::auto_restart_on_crash),
                          field("lan_broadcast_enabled", &R::lan_broadcast_enabled),
                          field("difficulty", &R::difficulty),
                          field("private_mode", &R::private_mode),
                          field("force_relay", &R::force_relay));
}

}  // namespace hq::server
