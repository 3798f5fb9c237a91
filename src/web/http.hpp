#pragma once
// The request and answer types that routes see. They carry no Beast types, so
// route files compile quickly; the server turns them into wire messages.

#include "core/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::web {

class Socket;

enum class Method { get, head, post, put, patch, delete_, options, other };

Method parse_method(std::string_view text);
std::string_view method_name(Method method);

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of that name, or nothing.
  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// The outcome of reading a request body.
struct BodyRead {
  enum class Fault { none, too_large, transport };
  Fault fault = Fault::none;
  std::string body;    // the whole body when fault is none
  std::string reason;  // the transport's words when fault is transport
};

// The next piece of a request body read in pieces.
struct BodyPiece {
  BodyRead::Fault fault = BodyRead::Fault::none;
  std::string data;    // may be empty
  bool end = false;    // the body has ended with this piece
  std::string reason;  // the transport's words when fault is transport
};

// Where a request's body comes from; the server reads it only when asked.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body; more than `limit` bytes is too_large.
  virtual core::Task<BodyRead> read(std::size_t limit) = 0;
  // Reads what has arrived of the body; more than `limit` bytes in all is
  // too_large. By default the whole body comes as one piece.
  virtual core::Task<BodyPiece> read_some(std::size_t limit);
};

// What the access check learned about the request.
struct AccessInfo {
  // From this machine (loopback address and host) or carrying the access key.
  bool trusted = false;
  // The cloud account whose token the request carried, when one was accepted.
  std::optional<std::string> user_id;
  // That account is the one that registered this host.
  bool owner = false;
};

class Request {
 public:
  Method method = Method::get;
  std::string method_text;  // as sent, for methods outside the enumeration
  std::string target;       // path and query as sent
  std::string path;         // target up to "?", not decoded
  std::string query;        // text after "?", empty without one
  unsigned version = 11;    // 10 or 11
  Headers headers;
  std::string remote_address;
  bool remote_loopback = false;
  AccessInfo access;
  // Stop is requested once the client has gone (the connection ended or
  // failed) while the handler runs; a handler with long work checks it, or
  // hangs a std::stop_callback on it, and gives up. A request made without a
  // connection never sees it raised.
  std::stop_token disconnected;
  // Set by the connection for waits on what another request started, which
  // call `waiting` with true as the request begins to wait its turn (to have
  // its token checked, behind another request's check of the same token or
  // for a free place to ask the service; or for the shared public-address
  // look-up) and with false as its turn comes (web/check_turn.hpp).
  // Meanwhile the connection may be closed to make room: `closed` is then
  // raised, and the call with false answers false. Unset for a request made
  // without a connection.
  struct CheckTurn {
    std::function<bool(bool waiting)> waiting;
    std::stop_token closed;
  } check_turn;

  // A value of a ":name" segment of the matched route, percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // Reads the body within the route's limit (once).
  core::Task<BodyRead> read_body();
  // Reads the body in pieces within the route's limit, for bodies too large
  // to hold: call until a piece says `end` or carries a fault.
  core::Task<BodyPiece> read_body_some();
  bool body_consumed() const noexcept { return body_consumed_; }
  void set_body_source(std::shared_ptr<BodySource> source, std::size_t limit) {
    body_source_ = std::move(source);
    body_limit_ = limit;
  }
  std::size_t body_limit() const noexcept { return body_limit_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<BodySource> body_source_;
  std::size_t body_limit_ = 0;
  bool body_consumed_ = false;
  bool body_streaming_ = false;
};

// A part of a file sent as an answer's body; the file is open already.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  FileBody() = default;
  FileBody(int descriptor, std::uint64_t from, std::uint64_t count) : fd(descriptor), offset(from), length(count) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

// The task run on an upgraded WebSocket connection.
using SocketHandler = std::function<core::Task<void>(Socket&)>;

// What a socket may hold unsent before it is closed: a browser that falls
// this far behind is dropped, so a publisher never waits and a stalled
// browser costs a bounded amount of memory.
struct QueueLimit {
  std::size_t messages = 1024;
  std::size_t bytes = 8 * 1024 * 1024;  // queued messages and frames not yet written
};

struct Upgrade {
  SocketHandler handler;
  std::size_t queue_limit;
  std::size_t queue_bytes = QueueLimit{}.bytes;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<FileBody> file;    // streamed instead of `body` when set
  std::shared_ptr<Upgrade> upgrade;  // a WebSocket session instead of an answer

  Response() = default;
  explicit Response(int code) : status(code) {}

  // An answer without a body.
  static Response empty(int status);
  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(int status, std::string text);
  // A JSON answer ("application/json").
  static Response json(std::string json_text, int status = 200);
  // Accepts a WebSocket upgrade and runs `handler` on the socket. A socket
  // whose unsent messages pass `queue_limit` (or the default byte limit) is closed.
  static Response websocket(SocketHandler handler, std::size_t queue_limit = 1024);
  static Response websocket(SocketHandler handler, QueueLimit limit);
};

using Handler = std::function<core::Task<Response>(Request&)>;

}  // namespace hq::web
