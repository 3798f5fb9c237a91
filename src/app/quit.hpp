#pragma once
// Quitting with nothing left behind: every running server goes through its
// stop sequence (console "stop", the wait, the end of its run with the
// removal of its port mappings, the on-stop backup) at the same time; one
// still running when the time is up is killed with its resource group. Then
// the registry is saved and the port mappings of the servers whose stop did
// not finish are removed.

#include "core/runtime.hpp"

#include <chrono>
#include <memory>

namespace hq::server {
class ServerManager;
}

namespace hq::app {

// Long enough for the stop sequence's own 30 s wait, its kill and a backup.
inline constexpr std::chrono::milliseconds kQuitStopLimit{std::chrono::seconds(60)};

core::Task<void> stop_everything(std::shared_ptr<server::ServerManager> manager,
                                 std::chrono::milliseconds limit = kQuitStopLimit);

}  // namespace hq::app
