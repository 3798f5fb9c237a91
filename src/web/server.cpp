#include "web/server.hpp"

#include "core/log.hpp"
#include "platform/open_files.hpp"
#include "web/detail/websocket_session.hpp"
#include "web/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace hq::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an answer that left a body unread, how long and how much of it is
// read and dropped so the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// A body is read from the socket in pieces of up to this size.
constexpr std::size_t kBodyReadSize = 256 * 1024;
// A piece of a body read in pieces holds at least this much whenever that
// much has arrived.
constexpr std::size_t kMinBodyPiece = 64 * 1024;

using Parser = http::request_parser<http::string_body>;

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

// The address that the per-address limit counts: IPv4 also when it comes
// mapped into IPv6.
std::string peer_key(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Writes what the serializer holds, up to its end (or, for a body given
// piece by piece, until it needs the next piece: need_buffer). Every write
// must hand bytes to the client within `idle`; one that cannot aborts the
// connection, so a client that stops reading cannot hold it, nor the memory
// of its unsent bytes.
template <class Serializer>
core::Task<beast::error_code> write_within(beast::tcp_stream& stream, Serializer& serializer,
                                           std::chrono::milliseconds idle) {
  // Meanwhile a close aborts the connection: what the client did not take is
  // dropped at once rather than kept in the kernel behind a closed window.
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  beast::error_code failed;
  while (!serializer.is_done()) {
    stream.expires_after(idle);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kTuple);
    if (ec) {
      failed = ec;
      break;
    }
  }
  stream.expires_never();
  if (!failed || failed == http::error::need_buffer) stream.socket().set_option(asio::socket_base::linger(false, 0), ignored);
  co_return failed;
}

// Writes a whole message within the write time limit.
template <class Message>
core::Task<beast::error_code> write_message(beast::tcp_stream& stream, Message& message,
                                            std::chrono::milliseconds idle) {
  http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer{message};
  co_return co_await write_within(stream, serializer, idle);
}

// Notices, while a handler runs, that its client has gone: a read waits on
// the socket in the background, and the end of the stream or an error raises
// the request's stop signal. Bytes that arrive meanwhile (a pipelined next
// request) are kept and handed back to the connection's buffer on pause().
// Only one read may wait on a socket, so the watch is paused whenever the
// connection itself reads or hands the stream on.
//
// Everything a waiting read touches lives in a shared state that the read's
// handler keeps alive, so a connection that ends abruptly leaves nothing
// dangling behind a read still in the kernel's hands.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& socket, beast::flat_buffer& buffer)
      : state_(std::make_shared<State>(socket)), buffer_(buffer) {}
  ~ClientWatch() {
    if (state_->reading) {
      beast::error_code ignored;
      socket().cancel(ignored);
    }
    state_->socket = nullptr;
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  std::stop_token token() const noexcept { return state_->gone.get_token(); }

  // Raised by the connection when its own read sees the client go.
  void mark_gone() { state_->gone.request_stop(); }

  // Starts watching, unless already watching or the client has gone.
  void start() {
    state_->pausing = false;
    if (!state_->reading) State::read(state_);
  }

  // Stops watching and puts what arrived meanwhile into the buffer.
  core::Task<void> pause() {
    if (state_->reading) {
      state_->pausing = true;
      beast::error_code ignored;
      socket().cancel(ignored);
      while (state_->reading) {
        state_->idle.expires_at(asio::steady_timer::time_point::max());
        co_await state_->idle.async_wait(kTuple);
      }
    }
    if (!state_->received.empty()) {
      const auto& received = state_->received;
      buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
      state_->received.clear();
    }
  }

 private:
  // A pipelined request is kept up to this size; past it the watch stops
  // reading and the client's remaining bytes wait in the socket.
  static constexpr std::size_t kKeepLimit = 64 * 1024;

  struct State {
    explicit State(tcp::socket& s) : socket(&s), idle(s.get_executor()) {}

    // Both the read's handler and the connection run on the connection's
    // strand, so these need no lock.
    tcp::socket* socket;  // null once the connection has ended
    asio::steady_timer idle;
    std::stop_source gone;
    std::array<char, 4096> chunk{};
    std::string received;
    bool reading = false;
    bool pausing = false;

    static void read(const std::shared_ptr<State>& state) {
      if (state->socket == nullptr || state->gone.stop_requested()) return;
      if (state->received.size() >= kKeepLimit) return;
      state->reading = true;
      state->socket->async_read_some(asio::buffer(state->chunk), [state](beast::error_code ec, std::size_t n) {
        state->reading = false;
        state->idle.cancel();
        if (!ec) {
          state->received.append(state->chunk.data(), n);
          if (!state->pausing) read(state);
          return;
        }
        if (ec == asio::error::operation_aborted && state->pausing) return;
        state->gone.request_stop();
      });
    }
  };

  tcp::socket& socket() { return *state_->socket; }

  std::shared_ptr<State> state_;
  beast::flat_buffer& buffer_;
};

// The request's body, read from the connection when the handler asks.
class ParserBody final : public BodySource {
 public:
  ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, ClientWatch& watch,
             std::chrono::milliseconds pause_limit, std::chrono::milliseconds write_limit)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        watch_(watch),
        pause_limit_(pause_limit),
        write_limit_(write_limit) {}

  core::Task<BodyRead> read(std::size_t limit) override {
    if (parser_.is_done()) co_return BodyRead{BodyRead::Fault::none, std::move(parser_.get().body()), {}};
    if (const auto length = parser_.content_length(); length && *length > limit) {
      co_return BodyRead{BodyRead::Fault::too_large, {}, {}};
    }
    parser_.body_limit(limit);
    co_await watch_.pause();
    if (auto refused = co_await go_on(); refused.fault != BodyRead::Fault::none) co_return refused;
    while (!parser_.is_done()) {
      if (auto failed = co_await read_more(false); failed.fault != BodyRead::Fault::none) co_return failed;
    }
    watch_.start();
    co_return BodyRead{BodyRead::Fault::none, std::move(parser_.get().body()), {}};
  }

  // What one read from the connection brought is handed out and cleared, so
  // a large body never gathers in memory.
  core::Task<BodyPiece> read_some(std::size_t limit) override {
    BodyPiece piece;
    if (!streaming_) {
      streaming_ = true;
      if (parser_.is_done()) {
        piece.data = std::move(parser_.get().body());
        piece.end = true;
        co_return piece;
      }
      if (const auto length = parser_.content_length(); length && *length > limit) {
        piece.fault = BodyRead::Fault::too_large;
        co_return piece;
      }
      parser_.body_limit(limit);
      co_await watch_.pause();
      if (auto refused = co_await go_on(); refused.fault != BodyRead::Fault::none) {
        co_return BodyPiece{refused.fault, {}, false, std::move(refused.reason)};
      }
    }
    if (parser_.is_done()) {
      piece.end = true;
      co_return piece;
    }
    if (auto failed = co_await read_more(true); failed.fault != BodyRead::Fault::none) {
      co_return BodyPiece{failed.fault, {}, false, std::move(failed.reason)};
    }
    piece.data.swap(parser_.get().body());
    if (parser_.is_done()) {
      piece.end = true;
      watch_.start();
    }
    co_return piece;
  }

 private:
  // Answers "100 Continue" when the client waits for it.
  core::Task<BodyRead> go_on() {
    if (const auto expect = parser_.get()[http::field::expect]; !iequals(expect, "100-continue")) co_return BodyRead{};
    http::response<http::empty_body> go_on{http::status::continue_, parser_.get().version()};
    if (const auto ec = co_await write_message(stream_, go_on, write_limit_); ec) {
      watch_.mark_gone();
      co_return BodyRead{BodyRead::Fault::transport, {}, ec.message()};
    }
    co_return BodyRead{};
  }

  // Parses what the buffer holds and reads from the connection: for a
  // `piece`, until the body holds at least kMinBodyPiece bytes whenever that
  // much has arrived, else what has (a read waits only while nothing has);
  // otherwise one read. Each read must bring bytes within the pause limit, so
  // a client that announces a body and stops sending cannot hold the
  // connection.
  core::Task<BodyRead> read_more(bool piece) {
    for (bool read_once = false;; read_once = true) {
      while (buffer_.size() > 0 && !parser_.is_done()) {
        beast::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::body_limit) co_return BodyRead{BodyRead::Fault::too_large, {}, {}};
        if (ec && ec != http::error::need_more) {
          watch_.mark_gone();
          co_return BodyRead{BodyRead::Fault::transport, {}, ec.message()};
        }
        if (used == 0) break;
      }
      if (parser_.is_done()) co_return BodyRead{};
      if (!piece && read_once) co_return BodyRead{};
      if (piece) {
        const std::size_t held = parser_.get().body().size();
        beast::error_code ignored;
        const std::size_t waiting = stream_.socket().available(ignored);
        if (held >= kMinBodyPiece || (held > 0 && waiting == 0)) co_return BodyRead{};
      }
      stream_.expires_after(pause_limit_);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kBodyReadSize), kTuple);
      stream_.expires_never();
      if (ec) {
        watch_.mark_gone();
        co_return BodyRead{BodyRead::Fault::transport, {}, ec.message()};
      }
      buffer_.commit(n);
    }
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  ClientWatch& watch_;
  std::chrono::milliseconds pause_limit_;
  std::chrono::milliseconds write_limit_;
  bool streaming_ = false;
};

Request to_request(const http::request<http::string_body>& message, const tcp::endpoint& remote) {
  Request request;
  request.method_text = std::string(message.method_string());
  request.method = parse_method(request.method_text);
  request.target = std::string(message.target());
  const auto mark = request.target.find('?');
  request.path = request.target.substr(0, mark);
  if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.remote_address = remote.address().to_string();
  request.remote_loopback = is_loopback(remote.address());
  return request;
}

template <class Message>
void copy_headers(const Response& response, Message& message) {
  for (const auto& field : response.headers.fields()) message.insert(field.name, field.value);
}

bool without_length(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Writes the answer; false when the connection failed or the client took
// none of it for `idle`.
core::Task<bool> write_response(beast::tcp_stream& stream, const Request& request, const Response& response,
                                bool keep_alive, std::chrono::milliseconds idle) {
  const auto status = static_cast<http::status>(response.status);
  const std::uint64_t length = response.file ? response.file->length : response.body.size();
  const bool head_only = request.method == Method::head || without_length(response.status);

  if (head_only || (response.file && length == 0)) {
    http::response<http::empty_body> message{status, request.version};
    copy_headers(response, message);
    if (!without_length(response.status)) message.content_length(length);
    message.keep_alive(keep_alive);
    co_return !co_await write_message(stream, message, idle);
  }

  if (!response.file) {
    http::response<http::string_body> message{status, request.version};
    copy_headers(response, message);
    message.body() = response.body;
    message.content_length(length);
    message.keep_alive(keep_alive);
    co_return !co_await write_message(stream, message, idle);
  }

  http::response<http::buffer_body> message{status, request.version};
  copy_headers(response, message);
  message.content_length(length);
  message.keep_alive(keep_alive);
  message.body().data = nullptr;
  message.body().more = true;
  http::response_serializer<http::buffer_body> serializer{message};
  // The head; the writer then asks for the first piece of the body.
  if (const auto ec = co_await write_within(stream, serializer, idle); ec && ec != http::error::need_buffer) {
    co_return false;
  }

  std::vector<char> chunk(kFileChunk);
  std::uint64_t sent = 0;
  const FileBody& file = *response.file;
  while (sent < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
    const auto offset = static_cast<off_t>(file.offset + sent);
    const ssize_t got = co_await core::spawn_blocking([&] { return ::pread(file.fd, chunk.data(), want, offset); });
    if (got <= 0) co_return false;  // the file shrank or failed: the answer cannot be completed
    sent += static_cast<std::uint64_t>(got);
    message.body().data = chunk.data();
    message.body().size = static_cast<std::size_t>(got);
    message.body().more = sent < length;
    if (const auto ec = co_await write_within(stream, serializer, idle); ec && ec != http::error::need_buffer) {
      co_return false;
    }
  }
  if (!serializer.is_done()) {
    message.body().data = nullptr;
    message.body().more = false;
    if (const auto ec = co_await write_within(stream, serializer, idle); ec && ec != http::error::need_buffer) {
      co_return false;
    }
  }
  co_return true;
}

// Stops sending, then reads and drops what the client still sends for a
// moment, so that it reads the answer before the connection closes.
core::Task<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::vector<char> sink(64 * 1024);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
  stream.socket().close(ignored);
}

}  // namespace

std::uint16_t port_from_environment() {
  const char* value = std::getenv("HOLLOWQUILL_PORT");
  if (value == nullptr || *value == '\0') return kDefaultPort;
  unsigned port = 0;
  const std::string_view text(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port > 65535) {
    log::get(log::kWeb).warn("HOLLOWQUILL_PORT is not a port number; using 8080", {{"value", text}});
    return kDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

namespace {

std::size_t count_from_environment(const char* variable, std::size_t fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  std::size_t count = 0;
  const std::string_view text(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc{} || end != text.data() + text.size() || count == 0) {
    log::get(log::kWeb).warn(std::string(variable) + " is not a positive number; using " + std::to_string(fallback),
                             {{"value", text}});
    return fallback;
  }
  return count;
}

}  // namespace

std::size_t max_connections_from_environment() {
  return count_from_environment("HOLLOWQUILL_MAX_CONNECTIONS", kDefaultMaxConnections);
}

std::size_t max_connections_per_peer_from_environment() {
  return count_from_environment("HOLLOWQUILL_MAX_CONNECTIONS_PER_PEER", kDefaultMaxConnectionsPerPeer);
}

struct WebServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(core::Executor exec, Router router, std::shared_ptr<AccessControl> access_control, ServerOptions opts)
      : executor(std::move(exec)),
        options(std::move(opts)),
        access(access_control),
        dispatcher(std::move(router), std::move(access_control), options.frontend_dir, options.embedded_files),
        acceptor(executor) {}

  core::Executor executor;
  ServerOptions options;
  std::shared_ptr<AccessControl> access;
  Dispatcher dispatcher;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  // Connections closed at the cap since the last warning, and its time.
  std::size_t refused_since_warning = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning;

  // Called by the accept loop only, for a connection it closed at the cap.
  void note_refused() {
    ++refused_since_warning;
    const auto now = std::chrono::steady_clock::now();
    if (last_warning && now - *last_warning < std::chrono::minutes(1)) return;
    log::get(log::kWeb).warn("too many open connections; new ones are closed",
                             {{"limit", options.max_connections},
                              {"per_address", options.max_connections_per_peer},
                              {"closed", refused_since_warning}});
    refused_since_warning = 0;
    last_warning = now;
  }

  // ---- Places ---------------------------------------------------------------
  //
  // Every open connection (and the socket it may become) takes a place.
  // Loopback connections may take every place. Connections from other
  // addresses leave the loopback reserve free, each address stays within its
  // own limit, and those that have shown no key yet (keyless) take at most
  // half of their places. A new connection that finds no place closes the
  // oldest keyless connection that waits for a request head or whose request
  // waits its turn (to have its token checked, behind another request's check
  // of the same token or for a place to ask the service; or for the shared
  // public-address look-up); when there is none, the oldest keyless one whose answer is still going out (a client
  // that never reads would otherwise keep its place for the write limit),
  // and takes its place. A keyless connection whose token the service is
  // being asked about, or whose request is in its handler, is never closed
  // so.

  // Where a connection stands, as far as making room goes.
  enum class Stage {
    busy,    // starting, or its request is being handled
    head,    // waiting for a request head
    turn,    // its request waits its turn (a token's check, the public-address look-up)
    answer,  // writing an answer (and draining what the client still sends)
  };

  // What one connection holds of the places; guarded by `places_mutex`.
  struct Place {
    std::uint64_t order = 0;  // accept order: the lower, the older
    std::string peer;         // the address counted; empty for loopback
    bool keyless = false;     // from another address, and no key shown yet
    Stage stage = Stage::busy;
    bool given_back = false;  // closed to make room: no longer counted
    // Closes the connection (from any thread). Set before the connection
    // first waits for a head, the first stage in which it may be closed.
    std::function<void()> close;
  };

  std::mutex places_mutex;
  std::uint64_t accepted = 0;
  std::size_t open_connections = 0;
  std::size_t keyless_connections = 0;
  // Open connections and sockets per address other than loopback.
  std::unordered_map<std::string, std::size_t> peers;
  // Keyless connections by stage (head, turn and answer), oldest first.
  std::map<std::uint64_t, std::shared_ptr<Place>> waiting_for_heads;
  std::map<std::uint64_t, std::shared_ptr<Place>> waiting_for_checks;
  std::map<std::uint64_t, std::shared_ptr<Place>> answering;

  // The places that connections from other addresses may take, and those of
  // them that keyless ones may.
  std::size_t lan_places() const {
    return options.max_connections - std::min(options.loopback_reserve, options.max_connections / 2);
  }
  std::size_t keyless_places() const { return std::max<std::size_t>(1, lan_places() / 2); }

  // Called by the accept loop only: the place of a new connection from
  // `remote`, or nothing when it is to be closed at once.
  std::shared_ptr<Place> admit(const asio::ip::address& remote) {
    std::lock_guard lock(places_mutex);
    auto place = std::make_shared<Place>();
    place->order = ++accepted;
    if (is_loopback(remote)) {
      if (open_connections >= options.max_connections && !make_room_locked()) return nullptr;
    } else {
      std::string key = peer_key(remote);
      if (const auto counted = peers.find(key);
          counted != peers.end() && counted->second >= options.max_connections_per_peer) {
        return nullptr;
      }
      // Closing a keyless connection frees a place for this one unless this
      // machine's connections have taken more than their reserve.
      const bool full = open_connections >= lan_places() || keyless_connections >= keyless_places();
      if (full && (open_connections > lan_places() || !make_room_locked())) return nullptr;
      ++peers[key];
      ++keyless_connections;
      place->peer = std::move(key);
      place->keyless = true;
    }
    ++open_connections;
    return place;
  }

  // Closes the oldest keyless connection waiting for a head or for its turn
  // (a token's check, the public-address look-up), else the oldest keyless
  // one answering; false when there is none.
  bool make_room_locked() {
    const bool check_first =
        !waiting_for_checks.empty() &&
        (waiting_for_heads.empty() || waiting_for_checks.begin()->first < waiting_for_heads.begin()->first);
    auto& from = check_first ? waiting_for_checks : !waiting_for_heads.empty() ? waiting_for_heads : answering;
    if (from.empty()) return false;
    const std::shared_ptr<Place> place = from.begin()->second;
    leave_stage_locked(*place);
    give_back_locked(*place);
    place->close();
    return true;
  }

  void give_back_locked(Place& place) {
    if (place.given_back) return;
    place.given_back = true;
    --open_connections;
    if (place.keyless) --keyless_connections;
    if (place.peer.empty()) return;
    if (auto found = peers.find(place.peer); found != peers.end() && --found->second == 0) peers.erase(found);
  }

  void leave_stage_locked(Place& place) {
    if (place.stage == Stage::head) waiting_for_heads.erase(place.order);
    if (place.stage == Stage::turn) waiting_for_checks.erase(place.order);
    if (place.stage == Stage::answer) answering.erase(place.order);
    place.stage = Stage::busy;
  }

  // Called by the connection as it goes on to `stage`: false when it was
  // closed to make room (whatever its last step brought).
  bool enter_stage(const std::shared_ptr<Place>& place, Stage stage) {
    std::lock_guard lock(places_mutex);
    leave_stage_locked(*place);
    if (place->given_back) return false;
    if (!place->keyless || stage == Stage::busy) return true;
    place->stage = stage;
    (stage == Stage::head   ? waiting_for_heads
     : stage == Stage::turn ? waiting_for_checks
                            : answering)
        .emplace(place->order, place);
    return true;
  }

  // The connection showed the key, or a token of the registered account.
  void mark_keyed(Place& place) {
    std::lock_guard lock(places_mutex);
    if (!place.keyless) return;
    leave_stage_locked(place);
    place.keyless = false;
    if (!place.given_back) --keyless_connections;
  }

  void release(Place& place) {
    std::lock_guard lock(places_mutex);
    leave_stage_locked(place);
    give_back_locked(place);
  }

  std::mutex mutex;
  std::condition_variable all_closed;  // notified when `closers` becomes empty
  std::uint64_t next_id = 0;
  // One per open connection or socket, until the last thing it owns is gone.
  std::unordered_map<std::uint64_t, std::function<void()>> closers;

  std::uint64_t track(std::function<void()> closer) {
    std::lock_guard lock(mutex);
    closers.emplace(++next_id, std::move(closer));
    return next_id;
  }
  // A closer set once stop() has begun is called at once: stop() may have
  // run the entry's old one already.
  void retrack(std::uint64_t id, std::function<void()> closer) {
    {
      std::lock_guard lock(mutex);
      if (auto found = closers.find(id); found != closers.end()) found->second = closer;
    }
    if (stopping) closer();
  }
  void untrack(std::uint64_t id) {
    std::lock_guard lock(mutex);
    closers.erase(id);
    if (closers.empty()) all_closed.notify_all();
  }

  // Removes the connection's entry once the last holder lets go: the
  // connection's task, then the socket it may have become.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> owner, std::uint64_t entry, std::shared_ptr<Place> place)
        : impl_(std::move(owner)), id_(entry), place_(std::move(place)) {}
    ~Lease() {
      impl_->untrack(id_);
      impl_->release(*place_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    std::shared_ptr<Impl> impl_;
    std::uint64_t id_;
    std::shared_ptr<Place> place_;
  };

  // `place` is what admit() gave; the connection gives it back when it ends.
  core::Task<void> connection(tcp::socket socket, tcp::endpoint remote, std::shared_ptr<Place> place);
};

core::Task<void> WebServer::Impl::connection(tcp::socket socket, tcp::endpoint remote, std::shared_ptr<Place> place) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  const auto strand = stream.get_executor();
  // Both the closer and the end of this task run on the connection's strand,
  // so `alive` says whether the stream still exists.
  auto alive = std::make_shared<bool>(true);
  // Raised as the connection is closed, for a request waiting its turn.
  auto closed = std::make_shared<std::stop_source>();
  const std::function<void()> close_stream = [strand, alive, closed, target = &stream] {
    asio::post(strand, [alive, closed, target] {
      if (!*alive) return;
      target->cancel();
      target->close();
      closed->request_stop();
    });
  };
  const std::uint64_t id = track(close_stream);
  place->close = close_stream;  // read by others only once enter_stage() has put it in a stage
  auto lease = std::make_shared<Lease>(self, id, place);
  struct StreamGone {
    std::shared_ptr<bool> alive;
    ~StreamGone() { *alive = false; }
  } stream_gone{alive};
  if (stopping) co_return;

  beast::flat_buffer buffer;
  while (!stopping) {
    Parser parser;
    parser.header_limit(16 * 1024);
    // The route's limit applies when its handler reads the body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!enter_stage(place, Stage::head)) co_return;
    stream.expires_after(place->keyless ? options.keyless_header_timeout : options.header_timeout);
    auto [read_error, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (!enter_stage(place, Stage::busy)) co_return;
    if (read_error) {
      const bool quiet = read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
                         read_error == asio::error::connection_reset || read_error == asio::error::operation_aborted ||
                         read_error == asio::error::eof;
      if (!quiet && enter_stage(place, Stage::answer)) {
        http::response<http::empty_body> bad{read_error == http::error::header_limit
                                                 ? http::status::request_header_fields_too_large
                                                 : http::status::bad_request,
                                             11};
        bad.keep_alive(false);
        co_await write_message(stream, bad, options.write_timeout);
        co_await linger_close(stream);
      }
      co_return;
    }
    stream.expires_never();

    Request request = to_request(parser.get(), remote);
    if (place->keyless && access->carries_key(request)) mark_keyed(*place);
    // The watch must not read what is still the body on the wire: it starts
    // here only when the head was all, otherwise once the handler has read
    // the body.
    ClientWatch watch(stream.socket(), buffer);
    request.disconnected = watch.token();
    request.check_turn.closed = closed->get_token();
    request.check_turn.waiting = [this, place](bool waiting) {
      return enter_stage(place, waiting ? Stage::turn : Stage::busy);
    };
    if (parser.is_done()) watch.start();
    auto body = std::make_shared<ParserBody>(stream, buffer, parser, watch, options.body_timeout,
                                             options.write_timeout);
    Response response = co_await dispatcher.handle(request, body);
    if (place->keyless && request.access.owner) mark_keyed(*place);
    co_await watch.pause();

    if (response.upgrade) {
      auto upgrade = std::move(response.upgrade);
      *alive = false;  // the stream moves into the socket, which sets its own closer
      auto upgrade_request = parser.release();
      co_await detail::run_websocket(std::move(stream), std::move(upgrade_request), std::move(upgrade),
                                     [this, id](std::function<void()> closer) { retrack(id, std::move(closer)); },
                                     std::move(lease));
      co_return;
    }

    const bool body_left = !parser.is_done();
    // A refused client gets nothing more on this connection, so a stranger
    // cannot keep its place by asking again.
    const bool refused = response.status == 401 || response.status == 403;
    const bool keep_alive = parser.get().keep_alive() && !body_left && !refused && !stopping;
    if (!enter_stage(place, Stage::answer)) co_return;
    if (!co_await write_response(stream, request, response, keep_alive, options.write_timeout)) co_return;
    if (!keep_alive) {
      if (body_left) {
        co_await linger_close(stream);
      } else {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
  }
}

WebServer::WebServer(core::Executor executor, Router router, std::shared_ptr<AccessControl> access,
                     ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(access), std::move(options))) {}

WebServer::~WebServer() { stop(); }

core::Result<std::uint16_t> WebServer::bind() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return core::Error("invalid listen address " + impl_->options.address + ": " + ec.message());
  const tcp::endpoint endpoint(address, impl_->options.port);
  auto& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return core::Error("could not open the listener: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return core::Error("could not bind " + impl_->options.address + ":" + std::to_string(impl_->options.port) + ": " +
                       ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return core::Error("could not listen on port " + std::to_string(impl_->options.port) + ": " + ec.message());
  }
  return acceptor.local_endpoint().port();
}

core::Task<void> WebServer::serve() {
  auto impl = impl_;
  asio::steady_timer pause(impl->executor);
  while (!impl->stopping) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->executor), kTuple);
    if (impl->stopping) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        continue;
      }
      log::get(log::kWeb).error("accept error: " + ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    if (ignored) {
      socket.close(ignored);  // gone already
      continue;
    }
    auto place = impl->admit(remote.address());
    if (!place) {
      socket.close(ignored);
      impl->note_refused();
      continue;
    }
    // Answers are small and written whole: send them without waiting for more.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, impl->connection(std::move(socket), remote, std::move(place)), asio::detached);
  }
}

void WebServer::stop() {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(impl->mutex);
    for (auto& [id, closer] : impl->closers) closers.push_back(closer);
  }
  for (auto& closer : closers) closer();
}

bool WebServer::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->all_closed.wait_for(lock, limit, [&] { return impl_->closers.empty(); });
}

void ServerControl::stop() {
  std::shared_ptr<WebServer> server;
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    server = server_;
  }
  if (server) server->stop();
}

bool ServerControl::wait_closed(std::chrono::milliseconds limit) {
  std::shared_ptr<WebServer> server;
  {
    std::lock_guard lock(mutex_);
    server = server_;
  }
  return !server || server->wait_closed(limit);
}

bool ServerControl::attach(std::shared_ptr<WebServer> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  if (stop_requested_) server_->stop();
  return !stop_requested_;
}

core::Task<core::Status> run_web_server(Router router, std::shared_ptr<AccessControl> access, ServerOptions options,
                                        std::shared_ptr<ServerControl> control) {
  core::Executor executor = co_await asio::this_coro::executor;
  // A task runs on a strand of its own; connections get strands of the
  // run time itself, not of that strand, so they are served in parallel.
  if (const auto* strand = executor.target<asio::strand<core::Executor>>()) executor = strand->get_inner_executor();
  // Each connection holds a descriptor: allow as many as the system lets us.
  if (const auto files = platform::raise_open_file_limit()) {
    log::get(log::kWeb).debug("open-file limit", {{"limit", *files}});
  }
  auto server = std::make_shared<WebServer>(executor, std::move(router), std::move(access), std::move(options));
  auto port = server->bind();
  if (!port) co_return std::move(port).error();
  log::get(log::kWeb).info("Hollowquill dashboard listening on http://0.0.0.0:" + std::to_string(*port));
  if (control) {
    if (!control->attach(server)) co_return core::success();
    if (control->on_listening) control->on_listening(*port);
  }
  co_await server->serve();
  co_return core::success();
}

}  // namespace hq::web
