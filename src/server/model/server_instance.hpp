#pragma once
// One registered server: its settings, run state, players and measurements.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/describe.hpp"
#include "core/codec/timestamp.hpp"
#include "core/codec/uuid.hpp"
#include "server/model/server_config.hpp"

namespace hq::server {

// A random version-4 UUID made at creation; keys every per-server table and
// names the server's folder.
using ServerId = codec::Uuid;

struct KnownPlayer {
  std::string name;             // exactly as the console printed it
  codec::Timestamp last_seen;  // last join or leave

  friend bool operator==(const KnownPlayer&, const KnownPlayer&) = default;
};

inline auto describe(codec::tag_t<KnownPlayer>) {
  using R = KnownPlayer;
  return codec::record<R>("KnownPlayer", codec::field("name", &R::name), codec::field("last_seen", &R::last_seen));
}

struct ServerInstance {
  ServerId id;
  ServerConfig config;
  ServerStatus status = ServerStatus::offline;
  std::uint32_t player_count = 0;  // always online_players.size()
  std::uint32_t max_players = 20;
  float cpu_percent = 0.0F;  // of the whole machine
  std::uint32_t ram_used_mb = 0;
  std::optional<float> ping_ms;  // last reachability check; none without an answer
  std::optional<std::string> upnp_external_address;
  std::optional<std::string> recommended_method;
  std::vector<std::string> online_players;         // in joining order
  std::vector<KnownPlayer> known_players;          // in order of first sight
  std::vector<std::string> pending_join_requests;  // refused while private
  codec::Timestamp created_at;
  std::optional<codec::Timestamp> last_started_at;
  bool restart_recommended = false;
  std::optional<std::string> restart_reason;  // present exactly when a restart is recommended
  std::filesystem::path dir;                  // the server's folder; never in JSON

  // The record of a newly created server, created now.
  static ServerInstance make(ServerId id, ServerConfig config, std::filesystem::path dir);

  // Join and leave upkeep of the player fields; names compare byte for byte.
  void record_join(std::string_view name, codec::Timestamp now = codec::Timestamp::now());
  void record_leave(std::string_view name, codec::Timestamp now = codec::Timestamp::now());

  friend bool operator==(const ServerInstance&, const ServerInstance&) = default;
};

inline auto describe(codec::tag_t<ServerInstance>) {
  using R = ServerInstance;
  using codec::field;
  using codec::or_default;
  return codec::record<R>("ServerInstance",
                          field("id", &R::id),
                          field("config", &R::config),
                          field("status", &R::status),
                          field("player_count", &R::player_count),
                          field("max_players", &R::max_players),
                          field("cpu_percent", &R::cpu_percent),
                          field("ram_used_mb", &R::ram_used_mb),
                          field("ping_ms", &R::ping_ms, or_default),
                          field("upnp_external_address", &R::upnp_external_address, or_default),
                          field("recommended_method", &R::recommended_method, or_default),
                          field("online_players", &R::online_players, or_default),
                          field("known_players", &R::known_players, or_default),
                          field("pending_join_requests", &R::pending_join_requests, or_default),
                          field("created_at", &R::created_at),
                          field("last_started_at", &R::last_started_at, or_default),
                          field("restart_recommended", &R::restart_recommended, or_default),
                          field("restart_reason", &R::restart_reason, or_default));
}

}  // namespace hq::server
