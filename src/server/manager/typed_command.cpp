// Commands the owner types in the console: what the program makes of them
// before they are sent.

#include "server/manager/manager.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server {

namespace {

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
// again: a save, saving turned back on, or a stop (which saves).
bool saves_the_world(Edition edition, std::string_view command) {
  command.remove_prefix(std::min(command.find_first_not_of(" \t"), command.size()));
  if (command.starts_with('/')) command.remove_prefix(1);
  const std::string_view first = next_word(command);
  if (first == "stop") return true;
  if (edition == Edition::bedrock) {
    const std::string_view second = next_word(command);
    return first == "save" && (second == "resume" || second == "hold");
  }
  return first == "save-all" || first == "save-on";
}

}  // namespace

// A save the owner types while a backup or an export reads the world would
// tear what it reads: refused until the reading has ended.
core::Task<core::Status> ServerManager::refuse_saves_while_read(ServerId id, std::string_view command) {
  if (!world_readers_.reading(id.to_string())) co_return core::success();
  std::optional<Edition> edition;
  co_await registry_.read(id, [&edition](const ServerInstance& server) { edition = server.config.edition; });
  if (edition && saves_the_world(*edition, command)) co_return core::Error(std::string(kWorldBeingRead));
  co_return core::success();
}

core::Task<core::Result<std::optional<std::string>>> ServerManager::send_typed_command(ServerId id,
                                                                                     std::string command) {
  if (auto refused = co_await refuse_saves_while_read(id, command); !refused) co_return refused.error();
  auto sent = co_await send_command(id, std::move(command));
  if (!sent) co_return sent.error();
  co_return std::optional<std::string>();
}

}  // namespace hq::server
