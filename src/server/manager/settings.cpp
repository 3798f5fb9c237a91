// The console's side of a server's settings: the console commands and the
// LAN announcer that follow a settings change, the putting back of
// server.properties after the game's answer to the program's allow-list
// command, pending join requests and player names in console commands.

#include "platform/utf8.hpp"
#include "server/manager/manager.hpp"
#include "server/players/console_lines.hpp"
#include "server/players/player_lists.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

namespace hq::server {
namespace {

constexpr std::string_view kJavaNameRule = "a Java player name is 1 to 16 letters, digits or underscores";
constexpr std::string_view kBedrockNameRule =
    "a Bedrock player name is 1 to 16 characters, without control characters or quotes";
constexpr std::size_t kMaxPlayerNameLength = 16;

bool is_bedrock(Edition edition) noexcept { return edition == Edition::bedrock; }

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

// How long the putting back waits for the game's answer to an allow-list
// command before it looks at the file all the same.
constexpr std::chrono::seconds kAnswerWait{5};

// A Java server's answer to "whitelist on|off": "now" once it has written its
// settings, "already" when it wrote nothing. Only the game's own message
// counts, not a player's chat line that holds the same words.
bool answers_allow_list(std::string_view line, bool on) {
  const auto prefix = line.find("]: ");
  if (prefix == std::string_view::npos) return false;
  const std::string_view message = line.substr(prefix + 3);
  const std::string_view state = on ? "on" : "off";
  return message == fmt::format("Whitelist is now turned {}", state) ||
         message == fmt::format("Whitelist is already turned {}", state);
}

// Waits (at most kAnswerWait) for the game's answer to the program's
// allow-list command, then has server.properties put back; nothing once the
// run has ended.
core::Task<void> put_back_after_answer(std::weak_ptr<ServerManager> manager, ServerId id, ConsoleReceiver answers,
                                       std::shared_ptr<ConsoleInput> input, bool on) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool answered = false; !answered;) {
    timer.expires_at(deadline);
    auto first = co_await (answers.recv() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) break;  // no answer in time: the file is looked at all the same
    auto& got = std::get<0>(first);
    if (got.is_closed()) co_return;  // the run has ended
    answered = got && answers_allow_list(*got, on);
  }
  const std::shared_ptr<ServerManager> owner = manager.lock();
  if (!owner) co_return;
  auto goes_on = [&input] { return !input->closed(); };
  co_await owner->settings().put_back(id, goes_on);
}

}  // namespace

core::Task<properties::GameProcess> ServerManager::game_process(ServerId id) {
  co_return co_await processes_.is_running(id) ? properties::GameProcess::running : properties::GameProcess::none;
}

core::Task<core::MutexGuard> ServerManager::follow_turn(ServerId id) {
  std::shared_ptr<core::Mutex> turn;
  {
    std::lock_guard lock(follow_turns_mutex_);
    auto& entry = follow_turns_[id];
    if (!entry) entry = std::make_shared<core::Mutex>();
    turn = entry;  // kept for the life of the manager, so it outlives the guard
  }
  co_return co_await turn->lock();
}

core::Task<core::Status> ServerManager::follow_change(ServerId id, const ServerSettings::Changed& changed) {
  if (!changed.difficulty_given && !changed.private_given && !changed.lan_changed) co_return core::success();
  // One follow-up at a time, each from the record as it stands when it is
  // sent, so that the last command sent says what the record says.
  auto turn = co_await follow_turn(id);
  const std::optional<ServerInstance> server = co_await registry_.get(id);
  if (!server) co_return core::Error("no such server");
  const Edition edition = server->config.edition;
  // A server without a process only keeps the settings; its console is not there.
  if (changed.difficulty_given && !is_bedrock(edition)) {
    (void)co_await send_command(id, fmt::format("difficulty {}", server->config.difficulty));
  }
  core::Status allow_list = core::success();
  if (changed.private_given) allow_list = co_await send_allow_list(id, *server);
  if (changed.lan_changed && server->status == ServerStatus::online && services_.reachability) {
    if (server->config.lan_broadcast_enabled) {
      ServerInstance announced = *server;
      co_await services_.reachability->start_lan_broadcast(std::move(announced));
    } else {
      co_await services_.reachability->stop_lan_broadcast(id);
    }
  }
  co_return allow_list;
}

core::Task<core::Status> ServerManager::send_allow_list(ServerId id, const ServerInstance& server) {
  const bool on = server.config.private_mode;
  // Both before the command, so that the answer is not missed and the
  // putting back belongs to the run that answers.
  std::optional<ConsoleReceiver> answers = co_await processes_.subscribe_console(id);
  const std::shared_ptr<ConsoleInput> input = co_await processes_.console_input(id);
  core::Status sent = co_await send_command(id, allow_list_command(server.config.edition, on));
  if (!sent || !answers || !input) co_return sent;
  // The game writes its own settings back; what the program placed is put
  // back after its answer, while the change's answer goes on.
  auto put_back = [self = weak_from_this(), id, receiver = std::move(*answers), input, on]() mutable {
    return put_back_after_answer(std::move(self), id, std::move(receiver), std::move(input), on);
  };
  core::spawn(executor_, std::move(put_back));
  co_return sent;
}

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
  // Asked of the process table before any turn of the change is taken.
  const properties::GameProcess game = co_await game_process(id);
  auto changed = co_await settings_.change(id, patch, game);
  if (!changed) co_return changed.error();
  // The console and the announcer follow only a change on disk, once its
  // turn is released.
  (void)co_await follow_change(id, *changed);
  co_return std::move(changed->record);
}

core::Task<core::Status> ServerManager::set_lan_open(ServerId id, bool enabled) {
  const properties::GameProcess game = co_await game_process(id);
  co_return co_await settings_.set_lan_open(id, enabled, game);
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
