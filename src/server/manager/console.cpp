// Console commands, console subscriptions and the two console tasks.

#include "server/manager/manager.hpp"
#include "server/players/console_lines.hpp"
#include "server/players/player_tracking.hpp"

namespace hq::server {

core::Task<core::Status> ServerManager::send_command(ServerId id, std::string command) {
  // The process table only to find the server's input: the write waits in
  // that server's own queue, so a server that stops reading holds no other.
  const std::shared_ptr<ConsoleInput> input = co_await processes_.console_input(id);
  core::Status sent = core::Error("server is not running");
  if (input) {
    auto written = co_await input->write_line(std::move(command));
    sent = std::move(written.status);
  }
  co_return sent;
}

core::Task<std::optional<ConsoleReceiver>> ServerManager::subscribe_console(ServerId id, std::size_t history) {
  return processes_.subscribe_console(id, history);
}

core::Task<void> forward_console_lines(platform::LineReader reader, ConsoleSender sender) {
  while (auto line = co_await reader.next_line()) sender.send(std::move(*line));
  reader.close();
}

core::Task<void> process_console_lines(platform::LineReader reader, std::weak_ptr<ServerManager> manager,
                                       ConsoleSender sender, ServerId id) {
  std::optional<Edition> edition;
  while (auto line = co_await reader.next_line()) {
    // Players first: a join or leave updates the record before anyone sees
    // the line; registry.json follows within about a second, so that a burst
    // of joins costs a write a second, not one per line.
    auto owner = manager.lock();
    if (!owner) break;
    if (!edition) {
      co_await owner->registry().read(id, [&edition](const ServerInstance& server) { edition = server.config.edition; });
    }
    if (edition) {
      if (const auto event = players::classify_console_line(*edition, *line)) {
        players::Effect effect;
        auto apply = [&effect, &event](ServerInstance& server) { effect = players::apply_line_event(server, *event); };
        co_await owner->registry().update_live(id, apply);
        if (effect.save_registry) owner->save_registry_soon();
        if (effect.notice && owner->services().notices) {
          auto& n = *effect.notice;
          owner->services().notices->notify_player_count(n.webhook_url, n.server_name, n.online, n.max_players);
        }
      }
    }
    sender.send(std::move(*line));
  }
  reader.close();
}

}  // namespace hq::server
