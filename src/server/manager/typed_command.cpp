// Commands the owner types in the console: what the program makes of them
// before they are sent.

#include "server/manager/manager.hpp"
#include "server/processes/console_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server {

namespace {

// A typed allow-list switch saved, whose command could not be sent.
std::string saved_not_sent(const core::Error& refused, bool stop_written) {
  if (stop_written || refused.message == kServerIsStopping) {
    return "the change was saved; the server is stopping, so the game takes it at its next start";
  }
  return fmt::format("the change was saved; the command could not be sent ({}), so the game takes it at its next start",
                     refused.message);
}

constexpr std::string_view kWorldBeingRead =
    "a backup or a world export of this server is under way; try again once it has finished";

// The words of a command as the game splits them, after one optional "/".
std::string_view next_word(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = std::min(rest.find_first_of(" \t"), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// Whether the game, given `command`, writes its world or lets it be written
// again: a save, saving turned back on, or a stop (which saves), with its
// first word read as the game reads it.
bool saves_the_world(const ServerConfig& config, std::string_view command) {
  command.remove_prefix(std::min(command.find_first_not_of(" \t"), command.size()));
  const CommandWords words =
      config.edition == Edition::bedrock ? CommandWords::as_written : command_words(config.loader);
  if (is_stop_command(command, words)) return true;
  if (command.starts_with('/')) command.remove_prefix(1);
  const std::string_view first = next_word(command);
  if (config.edition == Edition::bedrock) {
    const std::string_view second = next_word(command);
    return first == "save" && (second == "resume" || second == "hold");
  }
  return reads_as(first, "save-all", words) || reads_as(first, "save-on", words);
}

}  // namespace

// A save the owner types while a backup or an export reads the world would
// tear what it reads: refused until the reading has ended.
core::Task<core::Status> ServerManager::refuse_saves_while_read(ServerId id, std::string_view command) {
  if (!world_readers_.reading(id.to_string())) co_return core::success();
  std::optional<ServerConfig> config;
  co_await registry_.read(id, [&config](const ServerInstance& server) { config = server.config; });
  if (config && saves_the_world(*config, command)) co_return core::Error(std::string(kWorldBeingRead));
  co_return core::success();
}

core::Task<ServerManager::TypedAnswer> ServerManager::send_typed_command(ServerId id, std::string command) {
  if (auto refused = co_await refuse_saves_while_read(id, command); !refused) co_return refused.error();
  if (auto switched = co_await typed_allow_list_change(id, command)) co_return std::move(*switched);
  auto sent = co_await send_command(id, std::move(command));
  if (!sent) co_return sent.error();
  co_return std::optional<std::string>();
}

// The game would switch its allow list and write its settings back, while
// the record kept the other value: the next change's rewrite or start would
// undo the switch behind the owner's back. So the switch is the owner's
// settings change, and the command follows it.
core::Task<std::optional<ServerManager::TypedAnswer>> ServerManager::typed_allow_list_change(
    ServerId id, const std::string& command) {
  const std::optional<ServerInstance> server = co_await registry_.get(id);
  if (!server) co_return std::nullopt;
  const std::optional<bool> on =
      typed_allow_list(server->config.edition, command, command_words(server->config.loader));
  if (!on) co_return std::nullopt;
  // The run's console, asked before the change takes any turn.
  const std::shared_ptr<ConsoleInput> input = co_await processes_.console_input(id);
  if (!input) co_return TypedAnswer(core::Error("server is not running"));
  if (input->stop_written()) co_return TypedAnswer(core::Error(std::string(kServerIsStopping)));
  ServerConfigPatch patch;
  patch.private_mode = *on;
  auto changed = co_await settings_.change(id, patch, properties::GameProcess::running);
  if (!changed) co_return TypedAnswer(changed.error());
  const core::Status sent = co_await follow_change(id, *changed);
  if (!sent) co_return TypedAnswer(std::optional<std::string>(saved_not_sent(sent.error(), input->stop_written())));
  co_return TypedAnswer(std::optional<std::string>());
}

}  // namespace hq::server
