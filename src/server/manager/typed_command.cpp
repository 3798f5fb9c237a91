// Commands the owner types in the console: what the program makes of them
// before they are sent.

#include "server/manager/manager.hpp"

namespace hq::server {

core::Task<core::Result<std::optional<std::string>>> ServerManager::send_typed_command(ServerId id,
                                                                                     std::string command) {
  auto sent = co_await send_command(id, std::move(command));
  if (!sent) co_return sent.error();
  co_return std::optional<std::string>();
}

}  // namespace hq::server
