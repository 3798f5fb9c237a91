#include "web/live_channels.hpp"

#include "platform/utf8.hpp"
#include "web/readers.hpp"
#include "web/routes_servers.hpp"
#include "web/socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace hq::web {
namespace {

using Receiver = core::BroadcastReceiver<std::string>;

// At most this many messages go to the socket in one send.
constexpr std::size_t kForwardBatch = 4096;
constexpr std::size_t kUnlimitedMessages = std::numeric_limits<std::size_t>::max();

// Forwards a channel to the socket until the channel closes or lags, or a send
// fails. Whatever already waits in the channel goes in one send, so a burst
// costs no pause per message.
core::Task<void> forward(Receiver& receiver, Socket& socket) {
  std::vector<std::string> batch;
  core::RecvResult<std::string> next;
  bool open = true;
  while (open) {
    next = co_await receiver.recv();
    if (!next) co_return;  // closed, or too far behind
    batch.push_back(std::move(*next));
    while (batch.size() < kForwardBatch) {
      next = receiver.try_recv();
      if (next.is_empty()) break;
      if (!next) {
        open = false;  // closed or too far behind: what came before still goes
        break;
      }
      batch.push_back(std::move(*next));
    }
    if (!co_await socket.send_all(std::move(batch))) co_return;
    batch.clear();
  }
}

// The line a console socket sends back for a command that did not reach the server.
std::string not_sent(std::string_view reason) {
  std::string notice(kCommandNotSentNotice);
  notice += reason;
  return notice;
}

// Passes the browser's text messages to the server's console until it goes.
// A command that cannot be sent is answered on the socket with the reason.
core::Task<void> commands(Socket& socket, std::shared_ptr<const LiveSources> sources, codec::Uuid id) {
  std::optional<std::string> message;
  std::string command;
  std::string notice;
  core::Result<std::optional<std::string>> sent = std::optional<std::string>();
  while ((message = co_await socket.receive())) {
    command = std::string(platform::trim_unicode_space(*message));
    if (command.find_first_of("\r\n") != std::string::npos) {
      // The server would take each line as a command of its own.
      notice = not_sent(routes::kMultilineCommand);
    } else {
      sent = co_await sources->send_command(id, std::move(command));
      if (!sent) {
        notice = not_sent(sent.error().message);
      } else if (*sent) {
        notice = not_sent(**sent);
      } else {
        continue;
      }
    }
    if (!co_await socket.send(std::move(notice))) co_return;
  }
}

// What a console socket follows: the console once the server runs, and until
// then what tells it that the server may have started (the manager's start
// signal, or else every status list).
struct Attachment {
  std::optional<core::BroadcastReceiver<codec::Uuid>> starts;
  std::optional<Receiver> status;
  std::optional<Receiver> console;
};

std::shared_ptr<Attachment> watch_for_start(const LiveSources& sources) {
  auto attachment = std::make_shared<Attachment>();
  if (sources.starts) {
    attachment->starts.emplace(sources.starts->subscribe());
  } else {
    attachment->status.emplace(sources.status.subscribe());
  }
  return attachment;
}

// Follows the console once the server runs, until its process ends.
core::Task<void> follow(Socket& socket, std::shared_ptr<const LiveSources> sources, codec::Uuid id,
                        std::shared_ptr<Attachment> attachment) {
  core::RecvResult<codec::Uuid> start;
  core::RecvResult<std::string> list;
  while (!attachment->console) {
    if (attachment->starts) {
      start = co_await attachment->starts->recv();
      if (start.is_closed()) co_return;
      // A lag may hide this server's start among the missed ones.
      if (!start.is_lagged() && *start != id) continue;
    } else {
      list = co_await attachment->status->recv();
      if (list.is_closed()) co_return;
    }
    attachment->console = co_await sources->subscribe_console(id);
  }
  attachment->starts.reset();
  attachment->status.reset();
  co_await forward(*attachment->console, socket);
}

core::Task<void> console_socket(Socket& socket, std::shared_ptr<const LiveSources> sources, codec::Uuid id) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Watched before the first look, so a start in between is not missed.
  std::shared_ptr<Attachment> attachment = watch_for_start(*sources);
  attachment->console = co_await sources->subscribe_console(id);
  if (!attachment->console) {
    std::string notice(kConsoleOfflineNotice);
    if (!co_await socket.send(std::move(notice))) co_return;
  }
  // Commands are read from the start: while the server is offline each one
  // is answered with why it was not sent. Whichever task ends stops the other.
  auto out = follow(socket, sources, id, attachment);
  auto in = commands(socket, sources, id);
  auto either = std::move(out) || std::move(in);
  co_await std::move(either);
}

core::Task<void> status_socket(Socket& socket, std::shared_ptr<const LiveSources> sources) {
  // Subscribe before the snapshot, so no publication in between is lost.
  Receiver receiver = sources->status.subscribe();
  if (auto list = co_await sources->server_list()) {
    std::string first = std::move(*list);
    (void)co_await socket.send(std::move(first));
  }
  co_await forward(receiver, socket);
}

core::Task<void> events_socket(Socket& socket, std::shared_ptr<const LiveSources> sources) {
  Receiver receiver = sources->events.subscribe();
  co_await forward(receiver, socket);
}

}  // namespace

codec::Uuid to_server_id(const boost::uuids::uuid& id) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(id.begin(), id.end(), bytes.begin());
  return codec::Uuid(bytes);
}

void add_live_channels(Router& ws, std::shared_ptr<const LiveSources> sources) {
  // Handlers are named before they are returned: g++ 12 mishandles closures
  // that own values when they are temporaries inside a coroutine's statements.
  ws.socket("/status", [sources](Request&) -> core::Task<Response> {
    SocketHandler run = [sources](Socket& socket) { return status_socket(socket, sources); };
    co_return Response::websocket(std::move(run), 64);
  });
  ws.socket("/events", [sources](Request&) -> core::Task<Response> {
    SocketHandler run = [sources](Socket& socket) { return events_socket(socket, sources); };
    co_return Response::websocket(std::move(run), 64);
  });
  ws.socket("/console/:id", [sources](Request& request) -> core::Task<Response> {
    auto id = read_path_id(request);
    if (!id) co_return id.response();
    const codec::Uuid server = to_server_id(*id);
    SocketHandler run = [sources, server](Socket& socket) { return console_socket(socket, sources, server); };
    // A burst of output may wait in the socket, so only its size counts.
    co_return Response::websocket(std::move(run), QueueLimit{.messages = kUnlimitedMessages});
  });
}

}  // namespace hq::web
