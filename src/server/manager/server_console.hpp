#pragma once
// The console of a running server as the backup engine drives it (save
// commands and their answers), for work that must hold the world still.

#include "server/backup/console_commands.hpp"
#include "server/manager/manager.hpp"

#include <memory>

namespace hq::server {

// None when the server has no process.
core::Task<std::unique_ptr<backup::ConsoleCommands>> running_console(ServerManager& manager, ServerId id);

}  // namespace hq::server
