// Console commands, console subscriptions and the two console tasks.

#include "server/manager/manager.hpp"
#include "server/players/console_lines.hpp"
#include "server/players/player_tracking.hpp"

namespace hq::server {

core::Task<core::Status> ServerManager::send_command(ServerId id, std::string command) {
  // Held across the write so commands never interleave; the write is bounded,
  // so a server that stops reading cannot hold every other console.
  auto guard = co_await processes_lock_.write();
  const auto found = processes_.find(id);
  if (found == processes_.end() || !found->second.stdin) co_return core::Error("server is not running");
  std::shared_ptr<platform::PipeWriter> writer = found->second.stdin;
  std::string bytes;
  // A write cut off by its limit may have left half a line in the pipe: end
  // it first, so this command is not glued to it.
  if (writer->cut_off()) bytes += '\n';
  bytes += command;
  bytes += '\n';
  co_return co_await writer->write_all(std::move(bytes), options_.command_write_limit);
}

core::Task<std::optional<ConsoleReceiver>> ServerManager::subscribe_console(ServerId id, std::size_t history) {
  auto guard = co_await processes_lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.console_tx.subscribe_with_history(history);
}

bool ServerManager::is_running_now(ServerId id) {
  auto guard = processes_lock_.try_read();
  return guard && processes_.contains(id);
}

core::Task<void> forward_console_lines(platform::LineReader reader, ConsoleSender sender) {
  while (auto line = co_await reader.next_line()) sender.send(std::move(*line));
  reader.close();
}

core::Task<void> process_console_lines(platform::LineReader reader, std::weak_ptr<ServerManager> manager,
                                       ConsoleSender sender, ServerId id) {
  std::optional<Edition> edition;
  while (auto line = co_await reader.next_line()) {
    // Players first: a join or leave updates the record and registry.json
    // before anyone sees the line.
    auto owner = manager.lock();
    if (!owner) break;
    if (!edition) {
      auto servers = co_await owner->server_map_lock().read();
      if (const auto entry = owner->server_map().find(id); entry != owner->server_map().end()) {
        edition = entry->second.config.edition;
      }
    }
    if (edition) {
      if (const auto event = players::classify_console_line(*edition, *line)) {
        players::Effect effect;
        {
          auto servers = co_await owner->server_map_lock().write();
          if (auto entry = owner->server_map().find(id); entry != owner->server_map().end()) {
            effect = players::apply_line_event(entry->second, *event);
          }
        }
        if (effect.save_registry) co_await owner->save_registry();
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
