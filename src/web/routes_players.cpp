/*
 * Serves a server's player list and its two player actions. The list route joins the manager's
 * record (online players, known players turned into an offline list sorted newest first, and
 * pending join requests) with the edition's operator, allow and ban files, read from the server's
 * folder. The action route trims the name and turns the action word into a console command through
 * kActions, which also screens the edition and the name, then sends it to the running server. The
 * join-request route hands the decision straight to the manager.
 */
#include "web/routes_players.hpp"

#include "core/codec/codec.hpp"
#include "platform/utf8.hpp"
#include "server/model/request_bodies.hpp"
#include "server/players/player_lists.hpp"
#include "web/live_channels.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::web::routes {
namespace {

using State = std::shared_ptr<server::AppState>;
using server::Edition;

// The answer of the list route, written by the codec through describe below, with JSON keys equal
// to the member names.
struct PlayersResponse {
  std::vector<std::string> online;
  std::vector<server::KnownPlayer> offline;
  std::vector<std::string> pending;
  std::vector<std::string> ops;
  std::vector<std::string> whitelist;
  std::vector<std::string> banned;
};

inline auto describe(codec::tag_t<PlayersResponse>) {
  using R = PlayersResponse;
  using codec::field;
  return codec::record<R>("PlayersResponse", field("online", &R::online), field("offline", &R::offline),
                          field("pending", &R::pending), field("ops", &R::ops), field("whitelist", &R::whitelist),
                          field("banned", &R::banned));
}

// One player action: its console template, whether Bedrock servers take it,
// and whether its first slot is the edition's allow-list word.
struct PlayerAction {
  std::string_view word;
  std::string_view verb;  // the command, or the allow-list subcommand
  bool on_bedrock = false;
  bool allow_list = false;
};

// Actions are looked up by word. For example, "unban" becomes "pardon" and the player on Java and
// is refused on Bedrock, while "whitelist_add" becomes "whitelist add" on Java and "allowlist add"
// on Bedrock, followed by the player as player_argument writes it.
constexpr std::array<PlayerAction, 7> kActions = {{
    {"whitelist_add", "add", true, true},
    {"whitelist_remove", "remove", true, true},
    {"op", "op", false, false},
    {"deop", "deop", false, false},
    {"ban", "ban", false, false},
    {"unban", "pardon", false, false},
    {"kick", "kick", true, false},
}};

std::string_view trim(std::string_view text) noexcept { return platform::trim_unicode_space(text); }

core::Result<std::string> action_command(const std::string& word, Edition edition, std::string_view player) {
  const auto* action = std::find_if(kActions.begin(), kActions.end(),
                                    [&](const PlayerAction& candidate) { return candidate.word == word; });
  // The word is checked first, so an unknown word is reported even for an invalid name or on
  // Bedrock.
  if (action == kActions.end()) return core::Error("unknown player action \"" + word + "\"");
  const bool bedrock = edition == Edition::bedrock;
  if (bedrock && !action->on_bedrock) {
    return core::Error("\"" + word +
                       "\" isn't supported on Bedrock — manage this by editing the server's files directly");
  }
  // The edition's name check runs before any command text is built, and its refusal is returned as
  // it stands.
  if (auto refused = server::ServerManager::check_player_name(edition, player); !refused) return refused.error();
  std::string command;
  if (action->allow_list) {
    // Only allow-list actions take a prefix, which is the edition's word; the others start with
    // the verb.
    command = bedrock ? "allowlist " : "whitelist ";
  }
  command += action->verb;
  command += ' ';
  command += server::ServerManager::player_argument(edition, player);
  return command;
}

core::Result<server::PlayerActionBody> parse_action(std::string_view text) {
  return codec::read_detailed<server::PlayerActionBody>(text, codec::ReadOptions::request_body()).to_result();
}

core::Result<server::JoinRequestBody> parse_join_request(std::string_view text) {
  return codec::read_detailed<server::JoinRequestBody>(text, codec::ReadOptions::request_body()).to_result();
}

core::Task<Response> list_players(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  std::optional<server::ServerInstance> server = co_await state->manager()->get(to_server_id(*id));
  if (!server) co_return Response::text(400, "no such server");

  PlayersResponse players;
  players.offline = server::players::offline_players(server->known_players, server->online_players);
  // A stable sort with b < a puts the latest last_seen first and keeps equally seen players in the
  // order offline_players gave.
  std::stable_sort(players.offline.begin(), players.offline.end(),
                   [](const server::KnownPlayer& a, const server::KnownPlayer& b) { return b.last_seen < a.last_seen; });
  // The online list is moved only after offline_players has read it; moving it earlier would hand
  // offline_players a moved-from list.
  players.online = std::move(server->online_players);
  players.pending = std::move(server->pending_join_requests);
  using server::players::ListKind;
  using server::players::list_file_name;
  using server::players::read_player_list;
  const Edition edition = server->config.edition;
  // Each list's file name depends on the edition, so the same route reads both the Java and the
  // Bedrock files.
  const std::filesystem::path ops = server->dir / list_file_name(ListKind::operators, edition);
  const std::filesystem::path allowed = server->dir / list_file_name(ListKind::allow_list, edition);
  const std::filesystem::path banned = server->dir / list_file_name(ListKind::banned, edition);
  players.ops = co_await read_player_list(ops);
  players.whitelist = co_await read_player_list(allowed);
  players.banned = co_await read_player_list(banned);
  co_return Response::json(codec::write_compact(players));
}

core::Task<Response> player_action(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_action;
  auto body = co_await read_json_body<server::PlayerActionBody>(request, parse);
  if (!body) co_return body.response();
  // The name is trimmed of Unicode spaces, so a name of only spaces is refused as empty before any
  // look-up.
  const std::string player(trim(body->player));
  if (player.empty()) co_return Response::text(400, "player name is required");

  const server::ServerId server_id = to_server_id(*id);
  const std::optional<server::ServerInstance> server = co_await state->manager()->get(server_id);
  // An unregistered id is taken for a Java server; sending then fails.
  const Edition edition = server ? server->config.edition : Edition::java;
  auto command = action_command(body->action, edition, player);
  if (!command) co_return Response::text(400, command.error().message);
  const core::Status sent = co_await state->manager()->send_command(server_id, std::move(*command));
  // A sent command answers 204; otherwise answer() turns the failure into the response.
  co_return answer(sent, 204);
}

core::Task<Response> resolve_join_request(State state, Request& request) {
  auto id = read_path_id(request);
  if (!id) co_return id.response();
  auto parse = parse_join_request;
  auto body = co_await read_json_body<server::JoinRequestBody>(request, parse);
  if (!body) co_return body.response();
  std::string player = std::move(body->player);
  // The name is passed as received, without the trimming that the action route applies.
  const core::Status resolved =
      co_await state->manager()->resolve_join_request(to_server_id(*id), std::move(player), body->approve);
  co_return answer(resolved, 204);
}

}  // namespace

void add_player_routes(Router& api, std::shared_ptr<server::AppState> state) {
  api.get("/servers/:id/players", [state](Request& request) { return list_players(state, request); });
  api.post("/servers/:id/players/action", [state](Request& request) { return player_action(state, request); });
  api.post("/servers/:id/players/join-request",
           [state](Request& request) { return resolve_join_request(state, request); });
}

}  // namespace hq::web::routes
