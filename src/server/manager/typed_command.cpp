// Commands the owner types in the console: what the program makes of them
// before they are sent.

#include "server/manager/manager.hpp"
#include "server/processes/console_input.hpp"

#include <fmt/format.h>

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

}  // namespace

core::Task<ServerManager::TypedAnswer> ServerManager::send_typed_command(ServerId id, std::string command) {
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
  const std::optional<bool> on = typed_allow_list(server->config.edition, command);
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
