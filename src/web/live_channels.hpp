#pragma once
// The three live sockets under /ws: the status socket (the whole server list
// on every change), the events socket (backups and crashes) and the console
// socket of one server (its lines out, commands in).

#include "core/broadcast.hpp"
#include "core/codec/uuid.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "web/router.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hq::web {

// The offline notice of a console socket whose server has no process.
inline constexpr std::string_view kConsoleOfflineNotice = "[hollowquill] server is offline — start it to see logs";
// Begins the line a console socket sends back for a command that did not
// reach the server; the reason follows.
inline constexpr std::string_view kCommandNotSentNotice = "[hollowquill] command not sent: ";

// What the sockets follow; the application fills it from its state.
struct LiveSources {
  LiveSources(core::BroadcastSender<std::string> status_channel, core::BroadcastSender<std::string> events_channel)
      : status(std::move(status_channel)), events(std::move(events_channel)) {}

  // The current server list as the compact JSON array the status channel carries.
  std::function<core::Task<std::optional<std::string>>()> server_list;
  core::BroadcastSender<std::string> status;
  core::BroadcastSender<std::string> events;
  // The running server's console, starting with the lines it keeps for a
  // newly attached browser; none while the server has no process.
  std::function<core::Task<std::optional<core::BroadcastReceiver<std::string>>>(codec::Uuid)> subscribe_console;
  // Sends a command the owner typed: refused with a sentence, sent (no
  // text), or answered with a sentence although nothing was refused
  // (ServerManager::send_typed_command).
  std::function<core::Task<core::Result<std::optional<std::string>>>(codec::Uuid, std::string)> send_command;
  // The id of each server whose process has just started. An offline console
  // socket looks for the console on each (without it, on each status list).
  std::optional<core::BroadcastSender<codec::Uuid>> starts;
};

// Adds /status, /events and /console/:id to `ws` (nest it under "/ws").
void add_live_channels(Router& ws, std::shared_ptr<const LiveSources> sources);

// The server id of a path, as the records name it.
codec::Uuid to_server_id(const boost::uuids::uuid& id);

}  // namespace hq::web
