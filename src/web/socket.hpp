#pragma once
// A WebSocket as the live-channel handlers see it: text messages out through a
// bounded queue (a socket that falls too far behind is closed, so a publisher
// never waits for a slow browser), text messages in, and close.

#include "core/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hq::web {

class Socket {
 public:
  enum class Wait { message, timeout, closed };

  struct Received {
    Wait outcome = Wait::closed;
    std::string text;  // the message when outcome is message
  };

  virtual ~Socket() = default;

  // Queues one text message and returns at once: true when queued, false when
  // the socket has ended (or ends now because its queue is full).
  virtual core::Task<bool> send(std::string text) = 0;
  // Queues several text messages in order, as one send() each but without a
  // pause between them: true when all were queued, false as for send().
  virtual core::Task<bool> send_all(std::vector<std::string> texts) = 0;
  // The next text message from the browser; nothing once the browser has
  // closed or the connection failed. Binary messages are skipped; pings and
  // the close handshake are answered by the socket itself.
  virtual core::Task<std::optional<std::string>> receive() = 0;
  // As receive, but gives up after `timeout`.
  virtual core::Task<Received> receive_for(std::chrono::milliseconds timeout) = 0;
  // Sends what is queued, then the close handshake.
  virtual void close() = 0;
  // True once the socket has ended for any reason.
  virtual bool closed() const = 0;
};

}  // namespace hq::web
