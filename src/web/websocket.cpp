#include "web/detail/websocket_session.hpp"

#include "core/log.hpp"
#include "web/detail/batching_stream.hpp"
#include "web/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

namespace hq::web::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Messages from the browser waiting for the handler; reading pauses beyond.
constexpr std::size_t kInboxLimit = 64;
constexpr std::size_t kLargestMessage = 1024 * 1024;
// After the handler ends, how long queued messages may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(5);

// Appends one complete, unfragmented text frame as a server sends it (no
// mask, no compression) to `out`.
void append_text_frame(BatchingStream& out, std::string_view payload) {
  std::array<char, 10> head{};
  std::size_t used = 2;
  head[0] = static_cast<char>(0x81);  // FIN, text
  const std::uint64_t size = payload.size();
  if (size < 126) {
    head[1] = static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    head[1] = 126;
    used = 4;
  } else {
    head[1] = 127;
    used = 10;
  }
  for (std::size_t i = used; i > 2; --i) head[i - 1] = static_cast<char>((size >> (8 * (used - i))) & 0xFF);
  out.append(std::string_view(head.data(), used));
  out.append(payload);
}

// Wakes one waiting task; a ring with nobody waiting is kept for the next wait.
class Bell {
 public:
  explicit Bell(const core::Executor& executor) : channel_(executor, 1) {}
  void ring() { channel_.try_send(boost::system::error_code{}); }
  auto wait() { return channel_.async_receive(kTuple); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

class SocketSession final : public Socket, public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(beast::tcp_stream stream, std::size_t queue_limit, std::size_t queue_bytes, std::shared_ptr<void> lease)
      : lease_(std::move(lease)),
        ws_(std::move(stream)),
        strand_(ws_.get_executor()),
        queue_limit_(queue_limit),
        queue_bytes_(queue_bytes),
        writer_bell_(strand_),
        inbox_bell_(strand_),
        room_bell_(strand_),
        writer_done_(strand_),
        ended_bell_(strand_) {}

  core::Task<bool> accept(const boost::beast::http::request<boost::beast::http::string_body>& request) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(kLargestMessage);
    // The writer frames messages itself, which needs uncompressed frames.
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    ws_.set_option(no_compression);
    auto [ec] = co_await ws_.async_accept(request, kTuple);
    co_return !ec;
  }

  // Not a coroutine itself: g++ 12 may copy a temporary passed to a by-value
  // string parameter of a coroutine bit by bit.
  core::Task<bool> send(std::string text) override { return yield_with(push(std::move(text))); }
  core::Task<bool> send_all(std::vector<std::string> texts) override { return yield_with(push(std::move(texts))); }

  core::Task<std::optional<std::string>> receive() override {
    Received next;
    while (!take(next) && !ended_for_reading()) co_await inbox_bell_.wait();
    if (next.outcome != Wait::message) co_return std::nullopt;
    co_return std::move(next.text);
  }

  core::Task<Received> receive_for(std::chrono::milliseconds timeout) override {
    // A timer on the socket's strand rings the inbox bell when time is up, so
    // the wait itself is never cancelled and no message can be lost.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(strand_, timeout);
    asio::co_spawn(strand_, ring_when_expired(timer, expired), asio::detached);
    // Also when the wait is cancelled: the timer's task holds the session.
    struct CancelTimer {
      core::Executor strand;
      std::shared_ptr<asio::steady_timer> timer;
      ~CancelTimer() {
        asio::post(strand, [timer = std::move(timer)] { timer->cancel(); });
      }
    } cancel_timer{strand_, timer};
    Received next;
    while (!take(next)) {
      if (ended_for_reading()) {
        next.outcome = Wait::closed;
        break;
      }
      if (*expired) {
        next.outcome = Wait::timeout;
        break;
      }
      co_await inbox_bell_.wait();
    }
    co_return next;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      closing_ = true;
    }
    writer_bell_.ring();
  }

  bool closed() const override {
    std::lock_guard lock(mutex_);
    return ended_ || peer_gone_;
  }

  // Ends the socket at once: the connection is dropped, queued messages too.
  void terminate() {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      auto& lowest = beast::get_lowest_layer(self->ws_);
      lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      lowest.close();
    });
    writer_bell_.ring();
    inbox_bell_.ring();
    room_bell_.ring();
    ended_bell_.ring();
  }

  // Completes once the socket has ended for any reason.
  core::Task<void> ended() {
    while (!closed()) co_await ended_bell_.wait();
  }

  // The handler has returned: send what is queued, then end.
  core::Task<void> finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    writer_bell_.ring();
    // The writer rings when it is done; the timer rings if it takes too long.
    auto limit = std::make_shared<asio::steady_timer>(strand_, kFlushTime);
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), limit]() -> core::Task<void> {
          auto [ec] = co_await limit->async_wait(kTuple);
          if (!ec) self->writer_done_.ring();
        },
        asio::detached);
    co_await writer_done_.wait();
    asio::post(strand_, [limit] { limit->cancel(); });
    terminate();
  }

  // The locals of these loops live outside the loop bodies: g++ 12 mishandles
  // loop-scoped locals of a coroutine destroyed while suspended.
  //
  // The writer takes everything queued at once and adds it, as complete
  // frames, to what the layer below sends in one socket write: a burst of
  // small messages costs one system call. It takes more only while the layer
  // holds less than its limit, so the queue grows only when the browser stops
  // taking what is sent, and it still measures how far the browser is behind.
  core::Task<void> write_loop() {
    auto& out = ws_.next_layer();
    beast::error_code ec;
    while (true) {
      const Step step = next_step(batch_);
      if (step == Step::stop) break;
      if (step == Step::write) {
        // A close from the browser may have begun: nothing may follow its answer.
        if (!ws_.is_open()) break;
        append_batch(out);
        out.flush();
        while (!out.has_room() && !out.failure()) co_await out.async_wait_change(kTuple);
        if (out.failure()) {
          terminate();
          break;
        }
      } else if (step == Step::finish) {
        while (!out.flushed() && !out.failure()) co_await out.async_wait_change(kTuple);
        break;
      } else if (step == Step::close) {
        std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, kTuple);
        break;
      } else {
        co_await writer_bell_.wait();
      }
    }
    writer_done_.ring();
  }

  core::Task<void> read_loop() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
      buffer.clear();
      std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      if (!ws_.got_text()) continue;
      if (!deliver(beast::buffers_to_string(buffer.data()))) continue;
      while (inbox_full()) co_await room_bell_.wait();
    }
    {
      std::lock_guard lock(mutex_);
      peer_gone_ = true;
    }
    inbox_bell_.ring();
    writer_bell_.ring();
    ended_bell_.ring();
  }

 private:
  // Lets the writer (and other tasks) run between the messages of a burst.
  static core::Task<bool> yield_with(bool queued) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return queued;
  }

  enum class Step { write, close, finish, stop, wait };

  // Frames the batch into the layer below. Under the lock, so that what is
  // unsent is counted once: in the batch or in the layer, never both.
  void append_batch(BatchingStream& out) {
    std::lock_guard lock(mutex_);
    for (const auto& message : batch_) append_text_frame(out, message);
    batch_.clear();
    batch_bytes_ = 0;
  }

  // What the writer does next; moves every queued message into `batch` for a write.
  Step next_step(std::vector<std::string>& batch) {
    std::lock_guard lock(mutex_);
    if (ended_ || peer_gone_) return Step::stop;
    if (!outbox_.empty()) {
      batch.insert(batch.end(), std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
      outbox_.clear();
      batch_bytes_ = outbox_bytes_;
      outbox_bytes_ = 0;
      return Step::write;
    }
    if (closing_) return Step::close;
    if (finishing_) return Step::finish;
    return Step::wait;
  }

  // Queues a message from the browser; true when the inbox is now full.
  bool deliver(std::string text) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(text));
      full = inbox_.size() >= kInboxLimit;
    }
    inbox_bell_.ring();
    return full;
  }

  bool inbox_full() const {
    std::lock_guard lock(mutex_);
    return inbox_.size() >= kInboxLimit && !ended_;
  }

  bool push(std::string text) {
    std::vector<std::string> one;
    one.push_back(std::move(text));
    return push(std::move(one));
  }

  // Queues all of `texts` or, when they would pass a limit, ends the socket.
  // What counts is what the browser has not yet been sent: queued messages
  // and the frames the layer below has not written.
  bool push(std::vector<std::string> texts) {
    bool overflow = false;
    std::size_t bytes = 0;
    for (const auto& text : texts) bytes += text.size();
    std::uint64_t unsent = 0;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || peer_gone_ || closing_ || finishing_) return false;
      unsent = outbox_bytes_ + batch_bytes_ + ws_.next_layer().unsent() + bytes;
      overflow = outbox_.size() + texts.size() > queue_limit_ || unsent > queue_bytes_;
      if (!overflow) {
        outbox_.insert(outbox_.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
        outbox_bytes_ += bytes;
      }
    }
    if (overflow) {
      log::get(log::kWeb).debug("socket fell behind; closing it", {{"messages", queue_limit_}, {"bytes", unsent}});
      terminate();
      return false;
    }
    writer_bell_.ring();
    return true;
  }

  // Moves the oldest message from the browser into `next`.
  bool take(Received& next) {
    std::lock_guard lock(mutex_);
    if (inbox_.empty()) return false;
    next.outcome = Wait::message;
    next.text = std::move(inbox_.front());
    inbox_.pop_front();
    room_bell_.ring();
    return true;
  }

  core::Task<void> ring_when_expired(std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<std::atomic<bool>> expired) {
    auto self = shared_from_this();
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec) co_return;
    *expired = true;
    inbox_bell_.ring();
  }

  bool ended_for_reading() const {
    std::lock_guard lock(mutex_);
    return ended_ || peer_gone_;
  }

  // Released last: the server counts the connection as open until then.
  std::shared_ptr<void> lease_;
  websocket::stream<BatchingStream> ws_;
  core::Executor strand_;
  std::size_t queue_limit_;
  std::size_t queue_bytes_;

  mutable std::mutex mutex_;
  std::deque<std::string> outbox_;
  std::uint64_t outbox_bytes_ = 0;
  std::uint64_t batch_bytes_ = 0;  // in batch_, taken from the outbox, not yet framed
  std::vector<std::string> batch_;  // the messages being written (writer only)
  std::deque<std::string> inbox_;
  bool ended_ = false;      // dropped by us
  bool peer_gone_ = false;  // the browser closed or the connection failed
  bool closing_ = false;    // close() asked for the handshake
  bool finishing_ = false;  // the handler has returned

  Bell writer_bell_;
  Bell inbox_bell_;
  Bell room_bell_;
  Bell writer_done_;
  Bell ended_bell_;
};

}  // namespace

core::Task<void> run_websocket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                               std::shared_ptr<Upgrade> upgrade, CloserSlot set_closer, std::shared_ptr<void> lease) {
  stream.expires_never();
  const core::Executor strand = stream.get_executor();
  auto socket =
      std::make_shared<SocketSession>(std::move(stream), upgrade->queue_limit, upgrade->queue_bytes, std::move(lease));
  set_closer([weak = std::weak_ptr<SocketSession>(socket)] {
    if (auto alive = weak.lock()) alive->terminate();
  });
  if (!co_await socket->accept(request)) co_return;

  asio::co_spawn(strand, [socket]() -> core::Task<void> { co_await socket->read_loop(); }, asio::detached);
  asio::co_spawn(strand, [socket]() -> core::Task<void> { co_await socket->write_loop(); }, asio::detached);
  // A handler waiting on something else (a channel) is cancelled once the
  // socket ends, so the session never outlives its connection.
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    auto handler = upgrade->handler(*socket);
    auto ended = socket->ended();
    auto either = std::move(handler) || std::move(ended);
    co_await std::move(either);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() != asio::error::operation_aborted) {
      log::get(log::kWeb).error("socket handler failed", {{"error", failure.what()}});
    }
  } catch (const std::exception& failure) {
    log::get(log::kWeb).error("socket handler failed", {{"error", failure.what()}});
  }
  co_await socket->finish();
}

}  // namespace hq::web::detail
