// The players' side of a server's settings: pending join requests, player
// names in console commands, and the console commands and LAN announcer that
// follow a settings change.

#include "platform/utf8.hpp"
#include "server/manager/manager.hpp"
#include "server/players/console_lines.hpp"
#include "server/players/player_lists.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace hq::server {
namespace {

constexpr std::string_view kJavaNameRule = "a Java player name is 1 to 16 letters, digits or underscores";
constexpr std::string_view kBedrockNameRule =
    "a Bedrock player name is 1 to 16 characters, without control characters or quotes";
constexpr std::size_t kMaxPlayerNameLength = 16;

bool is_bedrock(Edition edition) noexcept { return edition == Edition::bedrock; }

// The console word of the allow list; Java with Geyser takes the Java form.
std::string_view allow_list_word(Edition edition) noexcept { return is_bedrock(edition) ? "allowlist" : "whitelist"; }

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
  // One change of the server at a time, from its mark to its mark settled.
  auto turn = co_await registry_.change_turn(id);
  auto changed = co_await settings_.change(id, patch);
  if (!changed) co_return changed.error();
  const ServerInstance updated = std::move(changed->record);

  // The console and the announcer follow only a change on disk.
  const Edition edition = updated.config.edition;
  // A server without a process only keeps the settings; its console is not there.
  if (changed->difficulty_given && !is_bedrock(edition)) {
    (void)co_await send_command(id, fmt::format("difficulty {}", updated.config.difficulty));
  }
  if (changed->private_given) {
    (void)co_await send_command(
        id, fmt::format("{} {}", allow_list_word(edition), updated.config.private_mode ? "on" : "off"));
  }
  if (changed->lan_changed && updated.status == ServerStatus::online && services_.reachability) {
    if (updated.config.lan_broadcast_enabled) {
      ServerInstance announced = updated;
      co_await services_.reachability->start_lan_broadcast(std::move(announced));
    } else {
      co_await services_.reachability->stop_lan_broadcast(id);
    }
  }
  co_return updated;
}

core::Task<core::Status> ServerManager::set_lan_open(ServerId id, bool enabled) {
  return settings_.set_lan_open(id, enabled);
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
  auto answered = [&name](ServerInstance& record) { players::remove_name(record.pending_join_requests, name); };
  if (!co_await registry_.update_live(id, answered)) co_return core::Error("no such server");
  co_return core::success();
}

}  // namespace hq::server
