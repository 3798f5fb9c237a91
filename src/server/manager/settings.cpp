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

// A change that could not be saved goes back, field by field, where the
// field still holds what the change gave it: a change made since is kept.
template <class T>
void put_back(T& now, const T& before, const T& changed) {
  if (before != changed && now == changed) now = before;
}

void put_back_patch(ServerInstance& now, const ServerInstance& before, const ServerInstance& changed) {
  ServerConfig& config = now.config;
  const ServerConfig& was = before.config;
  const ServerConfig& given = changed.config;
  put_back(config.ram_mb, was.ram_mb, given.ram_mb);
  put_back(config.view_distance, was.view_distance, given.view_distance);
  put_back(config.simulation_distance, was.simulation_distance, given.simulation_distance);
  put_back(config.cpu_limit_percent, was.cpu_limit_percent, given.cpu_limit_percent);
  put_back(config.discord_webhook_url, was.discord_webhook_url, given.discord_webhook_url);
  put_back(config.discord_player_count_updates, was.discord_player_count_updates, given.discord_player_count_updates);
  put_back(config.backup_enabled, was.backup_enabled, given.backup_enabled);
  put_back(config.backup_interval_secs, was.backup_interval_secs, given.backup_interval_secs);
  put_back(config.max_backups, was.max_backups, given.max_backups);
  put_back(config.crash_diagnostics_enabled, was.crash_diagnostics_enabled, given.crash_diagnostics_enabled);
  put_back(config.auto_restart_on_crash, was.auto_restart_on_crash, given.auto_restart_on_crash);
  put_back(config.lan_broadcast_enabled, was.lan_broadcast_enabled, given.lan_broadcast_enabled);
  put_back(config.difficulty, was.difficulty, given.difficulty);
  put_back(config.private_mode, was.private_mode, given.private_mode);
  put_back(config.force_relay, was.force_relay, given.force_relay);
  // Turning private mode off emptied the list of players waiting.
  put_back(now.pending_join_requests, before.pending_join_requests, changed.pending_join_requests);
  put_back(now.restart_recommended, before.restart_recommended, changed.restart_recommended);
  put_back(now.restart_reason, before.restart_reason, changed.restart_reason);
}

core::Task<void> put_back_lan_open(ServerManager& manager, ServerId id, bool was, bool enabled) {
  auto guard = co_await manager.server_map_lock().write();
  auto& servers = manager.server_map();
  if (auto found = servers.find(id); found != servers.end()) put_back(found->second.config.lan_open, was, enabled);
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
  ServerInstance before;
  ServerInstance updated;
  PatchFacts facts;
  {
    auto guard = co_await servers_lock_.write();
    const auto found = servers_.find(id);
    if (found == servers_.end()) co_return core::Error("no such server");
    ServerInstance& server = found->second;
    if (auto refused = check_patch(server, patch); !refused) co_return refused.error();
    before = server;
    if (needs_restart(server, patch)) {
      server.restart_recommended = true;
      server.restart_reason = std::string(kRestartReason);
    }
    facts = apply_patch(server, patch);
    updated = server;
  }
  // The file, the console and the announcer follow only a change on disk.
  if (auto saved = co_await save_registry(); !saved) {
    {
      auto guard = co_await servers_lock_.write();
      if (auto found = servers_.find(id); found != servers_.end()) put_back_patch(found->second, before, updated);
    }
    // A write that carried the change on its way (another save's) is
    // replaced once the file can be written again.
    save_registry_soon();
    co_return change_not_saved(saved.error());
  }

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

  // The record is saved before the file is rewritten, so that a change the
  // registry cannot keep leaves server.properties as it was.
  bool was = enabled;
  {
    auto guard = co_await servers_lock_.write();
    const auto found = servers_.find(id);
    if (found == servers_.end()) co_return core::Error("no such server");
    was = found->second.config.lan_open;
    found->second.config.lan_open = enabled;
  }
  if (auto saved = co_await save_registry(); !saved) {
    co_await put_back_lan_open(*this, id, was, enabled);
    save_registry_soon();
    co_return change_not_saved(saved.error());
  }

  std::vector<std::string> keys = {"server-ip"};
  std::vector<std::string> lines = {enabled ? std::string("server-ip=") : std::string("server-ip=127.0.0.1")};
  if (auto written = co_await properties::rewrite(server->dir / properties::kFileName, std::move(keys),
                                                  std::move(lines));
      !written) {
    co_await put_back_lan_open(*this, id, was, enabled);
    (void)co_await save_registry();
    co_return written;
  }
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
