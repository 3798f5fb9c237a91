// Changing a server's settings, its LAN mode and its pending join requests.

#include "core/log.hpp"
#include "discord/webhook_address.hpp"
#include "platform/utf8.hpp"
#include "server/limits/launch_command.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/properties_file.hpp"
#include "server/players/console_lines.hpp"
#include "server/players/player_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace hq::server {
namespace {

constexpr std::string_view kRestartReason = "RAM, CPU limit, or view/simulation distance changed.";
constexpr std::string_view kJavaNameRule = "a Java player name is 1 to 16 letters, digits or underscores";
constexpr std::string_view kBedrockNameRule =
    "a Bedrock player name is 1 to 16 characters, without control characters or quotes";
constexpr std::string_view kBedrockHasNoLanMode =
    "Bedrock Dedicated Server has no LAN-only mode — it always listens on every interface";
constexpr std::size_t kMaxPlayerNameLength = 16;

const log::Logger& logger() { return log::get(log::kServerManager); }

bool is_bedrock(Edition edition) noexcept { return edition == Edition::bedrock; }

// The console word and file keys of the allow list; Java with Geyser takes
// the Java forms.
std::string_view allow_list_word(Edition edition) noexcept { return is_bedrock(edition) ? "allowlist" : "whitelist"; }
std::string_view allow_list_key(Edition edition) noexcept { return is_bedrock(edition) ? "allow-list" : "white-list"; }
std::string_view simulation_key(Edition edition) noexcept {
  return is_bedrock(edition) ? "tick-distance" : "simulation-distance";
}

std::string_view trim(std::string_view text) noexcept { return platform::trim_unicode_space(text); }

// 1 to 16 code points of valid UTF-8, none a control character (C0, DEL,
// C1) or a quote.
bool valid_bedrock_name(std::string_view name) noexcept {
  if (!platform::is_valid_utf8(name)) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\'') return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters >= 1 && characters <= kMaxPlayerNameLength;
}

std::optional<std::uint8_t> stored_cpu_limit(std::uint8_t given) noexcept {
  if (given == 0) return std::nullopt;
  return std::min<std::uint8_t>(given, 100);
}

// Refusals of values that would reach a console command or server.properties
// unchecked, or that the server could never start with.
core::Status check_patch(const ServerInstance& server, const ServerConfigPatch& patch) {
  if (patch.difficulty && !properties::is_difficulty(*patch.difficulty)) {
    return core::Error(std::string(properties::kUnknownDifficulty));
  }
  if (patch.ram_mb && !is_bedrock(server.config.edition)) {
    // The start's own check, so both refuse with the same sentence.
    if (auto command = launch::java_command("java", server.dir, *patch.ram_mb); !command) return command.error();
  }
  if (patch.discord_webhook_url && !trim(*patch.discord_webhook_url).empty()) {
    if (auto allowed = discord::check_webhook_address(*patch.discord_webhook_url); !allowed) return allowed;
  }
  return core::success();
}

// Only a running server needs telling that its start-time settings changed.
bool needs_restart(const ServerInstance& server, const ServerConfigPatch& patch) {
  if (server.status != ServerStatus::online) return false;
  const ServerConfig& config = server.config;
  return (patch.ram_mb && *patch.ram_mb != config.ram_mb) ||
         (patch.cpu_limit_percent && stored_cpu_limit(*patch.cpu_limit_percent) != config.cpu_limit_percent) ||
         (patch.view_distance && *patch.view_distance != config.view_distance) ||
         (patch.simulation_distance && *patch.simulation_distance != config.simulation_distance);
}

struct PatchFacts {
  bool lan_changed = false;
  bool difficulty_given = false;
  bool private_given = false;
};

PatchFacts apply_patch(ServerInstance& server, const ServerConfigPatch& patch) {
  ServerConfig& config = server.config;
  PatchFacts facts;
  if (patch.ram_mb) config.ram_mb = *patch.ram_mb;
  if (patch.view_distance) config.view_distance = *patch.view_distance;
  if (patch.simulation_distance) config.simulation_distance = *patch.simulation_distance;
  if (patch.cpu_limit_percent) config.cpu_limit_percent = stored_cpu_limit(*patch.cpu_limit_percent);
  if (patch.discord_webhook_url) {
    if (trim(*patch.discord_webhook_url).empty()) {
      config.discord_webhook_url.reset();
    } else {
      config.discord_webhook_url = *patch.discord_webhook_url;
    }
  }
  if (patch.discord_player_count_updates) config.discord_player_count_updates = *patch.discord_player_count_updates;
  if (patch.backup_enabled) config.backup_enabled = *patch.backup_enabled;
  if (patch.backup_interval_secs) config.backup_interval_secs = std::max<std::uint64_t>(*patch.backup_interval_secs, 30);
  if (patch.max_backups) config.max_backups = std::clamp<std::uint32_t>(*patch.max_backups, 1, 20);
  if (patch.crash_diagnostics_enabled) config.crash_diagnostics_enabled = *patch.crash_diagnostics_enabled;
  if (patch.auto_restart_on_crash) config.auto_restart_on_crash = *patch.auto_restart_on_crash;
  if (patch.lan_broadcast_enabled) {
    facts.lan_changed = *patch.lan_broadcast_enabled != config.lan_broadcast_enabled;
    config.lan_broadcast_enabled = *patch.lan_broadcast_enabled;
  }
  if (patch.difficulty) {
    config.difficulty = *patch.difficulty;
    facts.difficulty_given = true;
  }
  if (patch.private_mode) {
    config.private_mode = *patch.private_mode;
    facts.private_given = true;
    if (!config.private_mode) server.pending_join_requests.clear();
  }
  if (patch.force_relay) config.force_relay = *patch.force_relay;
  return facts;
}

struct OwnedLines {
  std::vector<std::string> keys;
  std::vector<std::string> lines;
};

// The four owned keys and their lines; the distances are bounded to what the
// edition reads. A stored difficulty that is none of the four (kept from
// before creation checked it) is not written: the file keeps its own line.
OwnedLines settings_lines(const ServerConfig& config) {
  const bool bedrock = is_bedrock(config.edition);
  const unsigned view = bedrock ? std::max<unsigned>(config.view_distance, 5)
                                : std::clamp<unsigned>(config.view_distance, 2, 32);
  const unsigned simulation = bedrock ? std::clamp<unsigned>(config.simulation_distance, 4, 12)
                                      : std::clamp<unsigned>(config.simulation_distance, 2, 32);
  OwnedLines owned;
  owned.keys = {"view-distance", std::string(simulation_key(config.edition))};
  owned.lines = {fmt::format("view-distance={}", view), fmt::format("{}={}", simulation_key(config.edition), simulation)};
  if (properties::is_difficulty(config.difficulty)) {
    owned.keys.emplace_back("difficulty");
    owned.lines.push_back(fmt::format("difficulty={}", config.difficulty));
  }
  owned.keys.emplace_back(allow_list_key(config.edition));
  owned.lines.push_back(fmt::format("{}={}", allow_list_key(config.edition), config.private_mode ? "true" : "false"));
  return owned;
}

}  // namespace

core::Status ServerManager::check_player_name(Edition edition, std::string_view name) {
  if (name.empty()) return core::Error("player name is required");
  if (is_bedrock(edition)) {
    if (!valid_bedrock_name(name)) return core::Error(std::string(kBedrockNameRule));
  } else if (!players::valid_player_name(name)) {
    return core::Error(std::string(kJavaNameRule));
  }
  return core::success();
}

std::string ServerManager::player_argument(Edition edition, std::string_view name) {
  if (is_bedrock(edition) && name.find(' ') != std::string_view::npos) return fmt::format("\"{}\"", name);
  return std::string(name);
}

core::Task<core::Result<ServerInstance>> ServerManager::update_settings(ServerId id, ServerConfigPatch patch) {
  ServerInstance updated;
  PatchFacts facts;
  {
    auto guard = co_await servers_lock_.write();
    const auto found = servers_.find(id);
    if (found == servers_.end()) co_return core::Error("no such server");
    ServerInstance& server = found->second;
    if (auto refused = check_patch(server, patch); !refused) co_return refused.error();
    if (needs_restart(server, patch)) {
      server.restart_recommended = true;
      server.restart_reason = std::string(kRestartReason);
    }
    facts = apply_patch(server, patch);
    updated = server;
  }
  co_await save_registry();

  if (patch.view_distance || patch.simulation_distance || facts.difficulty_given || facts.private_given) {
    ServerInstance copy = updated;
    if (auto written = co_await rewrite_properties(std::move(copy)); !written) {
      logger().warn("could not rewrite server.properties",
                    {{"server", id.to_string()}, {"err", written.error().message}});
    }
  }
  const Edition edition = updated.config.edition;
  // A server without a process only keeps the settings; its console is not there.
  if (facts.difficulty_given && !is_bedrock(edition)) {
    (void)co_await send_command(id, fmt::format("difficulty {}", updated.config.difficulty));
  }
  if (facts.private_given) {
    (void)co_await send_command(
        id, fmt::format("{} {}", allow_list_word(edition), updated.config.private_mode ? "on" : "off"));
  }
  if (facts.lan_changed && updated.status == ServerStatus::online && services_.reachability) {
    if (updated.config.lan_broadcast_enabled) {
      ServerInstance announced = updated;
      co_await services_.reachability->start_lan_broadcast(std::move(announced));
    } else {
      co_await services_.reachability->stop_lan_broadcast(id);
    }
  }
  co_return updated;
}

core::Task<core::Status> ServerManager::rewrite_properties(ServerInstance server) {
  OwnedLines owned = settings_lines(server.config);
  co_return co_await properties::rewrite(server.dir / properties::kFileName, std::move(owned.keys),
                                         std::move(owned.lines));
}

core::Task<core::Status> ServerManager::set_lan_open(ServerId id, bool enabled) {
  const std::optional<ServerInstance> server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  if (is_bedrock(server->config.edition)) co_return core::Error(std::string(kBedrockHasNoLanMode));

  std::vector<std::string> keys = {"server-ip"};
  std::vector<std::string> lines = {enabled ? std::string("server-ip=") : std::string("server-ip=127.0.0.1")};
  if (auto written = co_await properties::rewrite(server->dir / properties::kFileName, std::move(keys),
                                                  std::move(lines));
      !written) {
    co_return written;
  }
  {
    auto guard = co_await servers_lock_.write();
    if (auto found = servers_.find(id); found != servers_.end()) found->second.config.lan_open = enabled;
  }
  co_await save_registry();
  co_return core::success();
}

core::Task<core::Status> ServerManager::resolve_join_request(ServerId id, std::string player, bool approve) {
  const std::string name(trim(player));
  const std::optional<ServerInstance> server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  const Edition edition = server->config.edition;
  if (auto refused = check_player_name(edition, name); !refused) co_return refused;

  // The player is admitted before the request is taken off the list, so a
  // server that is not running keeps the request for a later answer.
  if (approve) {
    if (auto sent = co_await send_command(id, fmt::format("{} add {}", allow_list_word(edition), player_argument(edition, name))); !sent) {
      co_return sent;
    }
  }
  auto guard = co_await servers_lock_.write();
  const auto found = servers_.find(id);
  if (found == servers_.end()) co_return core::Error("no such server");
  players::remove_name(found->second.pending_join_requests, name);
  co_return core::success();
}

}  // namespace hq::server
