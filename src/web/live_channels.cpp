#include "web/live_channels.hpp"

#include "web/readers.hpp"
#include "web/socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace hq::web {
namespace {

using Receiver = core::BroadcastReceiver<std::string>;

// At most this many messages go to the socket in one send.
constexpr std::size_t kForwardBatch = 256;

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

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character that starts at `i`; returns its length (1 for a stray byte).
std::size_t char_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) len = 1;
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  out = c;
  return len;
}

// Removes leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = char_at(text, begin, c);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t len = char_at(text, i, c);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Passes the browser's text messages to the server's console until it goes.
core::Task<void> commands(Socket& socket, std::shared_ptr<const LiveSources> sources, codec::Uuid id) {
  while (auto message = co_await socket.receive()) {
    std::string command = trim_unicode(*message);
    (void)co_await sources->send_command(id, std::move(command));
  }
}

core::Task<void> console_online(Socket& socket, Receiver receiver, std::shared_ptr<const LiveSources> sources,
                                codec::Uuid id) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever ends first stops the other.
  auto out = forward(receiver, socket);
  auto in = commands(socket, sources, id);
  auto either = std::move(out) || std::move(in);
  co_await std::move(either);
}

core::Task<void> console_socket(Socket& socket, std::shared_ptr<const LiveSources> sources, codec::Uuid id) {
  auto receiver = co_await sources->subscribe_console(id);
  if (!receiver) {
    std::string notice(kConsoleOfflineNotice);
    if (!co_await socket.send(std::move(notice))) co_return;
    // The retries keep their own beat: messages from the browser (discarded
    // while offline) must not put the next one off.
    using Clock = std::chrono::steady_clock;
    auto next_try = Clock::now() + sources->console_retry;
    while (!receiver) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - Clock::now());
      if (left < std::chrono::milliseconds::zero()) left = std::chrono::milliseconds::zero();
      const auto got = co_await socket.receive_for(left);
      if (got.outcome == Socket::Wait::closed) co_return;
      if (Clock::now() >= next_try) {
        receiver = co_await sources->subscribe_console(id);
        next_try = Clock::now() + sources->console_retry;
      }
    }
  }
  co_await console_online(socket, std::move(*receiver), sources, id);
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
    co_return Response::websocket(std::move(run), 1024);
  });
}

}  // namespace hq::web
