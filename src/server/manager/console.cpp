// Console commands, console subscriptions and the two console tasks.

#include "server/manager/manager.hpp"

namespace hq::server {

core::Task<core::Status> ServerManager::send_command(ServerId id, std::string command) {
  // Held across the write so commands never interleave; the write is bounded,
  // so a server that stops reading cannot hold every other console.
  auto guard = co_await processes_lock_.write();
  const auto found = processes_.find(id);
  if (found == processes_.end() || !found->second.stdin) co_return core::Error("server is not running");
  std::shared_ptr<platform::PipeWriter> writer = found->second.stdin;
  std::string bytes = std::move(command);
  bytes += '\n';
  co_return co_await writer->write_all(std::move(bytes), options_.command_write_limit);
}

core::Task<std::optional<ConsoleReceiver>> ServerManager::subscribe_console(ServerId id) {
  auto guard = co_await processes_lock_.read();
  const auto found = processes_.find(id);
  if (found == processes_.end()) co_return std::nullopt;
  co_return found->second.console_tx.subscribe();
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
  while (auto line = co_await reader.next_line()) {
    // Player tracking goes here, before the line is published: joins and
    // leaves update the record (and registry.json) and refused logins become
    // join requests. It needs `manager` and `id`.
    (void)manager;
    (void)id;
    sender.send(std::move(*line));
  }
  reader.close();
}

}  // namespace hq::server
