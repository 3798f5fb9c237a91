#pragma once
// Internal: the layer under a server WebSocket. Reads pass straight through;
// writes are gathered into one buffer that goes out in one socket write, so a
// burst of small messages costs one system call, not one per message.
//
// Two kinds of writer share the buffer: Beast (the handshake answer, pongs,
// close frames), through async_write_some, and the session's writer, which
// appends whole frames of its own with append(). Every write is appended whole
// and on the stream's strand, so frames never interleave; the socket sees the
// bytes in the order they were appended.
//
// Everything a socket write in flight touches lives in a shared state that its
// handler keeps alive, so destroying the layer mid-write leaves nothing
// dangling.

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hq::web::detail {

class BatchingStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  // Writes wait while this much is waiting to be sent (behind the socket
  // write in flight).
  static constexpr std::size_t kPendingLimit = 256 * 1024;
  // A write buffer larger than this is released once written.
  static constexpr std::size_t kKeptBuffer = 1024 * 1024;

  explicit BatchingStream(boost::beast::tcp_stream stream)
      : stream_(std::move(stream)), state_(std::make_shared<State>(stream_)) {}
  ~BatchingStream() { state_->stream = nullptr; }
  BatchingStream(const BatchingStream&) = delete;
  BatchingStream& operator=(const BatchingStream&) = delete;

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Appends the buffers whole once fewer than kPendingLimit bytes wait, and
  // starts sending them.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        AppendOp<ConstBuffers>{state_, buffers}, token, stream_);
  }

  // The session's writer: appends bytes (whole frames) to what is waiting;
  // flush() starts sending them. Call on the strand.
  void append(std::string_view bytes) {
    state_->pending.append(bytes);
    state_->appended += bytes.size();
  }
  void flush() { State::flush(state_); }

  // True while less than kPendingLimit waits behind the socket write in flight.
  bool has_room() const noexcept { return state_->pending.size() < kPendingLimit; }
  // True once everything appended has been handed to the socket.
  bool flushed() const noexcept { return state_->flushed(); }
  // Bytes appended and not yet written to the socket; safe from any thread.
  std::uint64_t unsent() const noexcept { return state_->appended.load() - state_->written.load(); }
  // The error that ended sending, if any.
  boost::beast::error_code failure() const noexcept { return state_->failure; }
  // Waits for the next change: a socket write done or failed.
  template <class Token>
  auto async_wait_change(Token&& token) {
    return state_->wake.async_wait(std::forward<Token>(token));
  }

  // Sends what waits, then closes the connection as Beast's teardown does.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, BatchingStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOp{stream, role}, handler,
                                                                          stream.stream_);
  }

 private:
  struct State {
    explicit State(boost::beast::tcp_stream& s)
        : stream(&s), wake(s.get_executor(), boost::asio::steady_timer::time_point::max()) {}

    boost::beast::tcp_stream* stream;  // null once the layer is gone
    boost::asio::steady_timer wake;    // never expires; cancelled on every change
    std::string pending;               // appended, not yet handed to the socket
    std::string sending;               // in the socket write in flight
    bool sending_now = false;
    boost::beast::error_code failure;
    std::atomic<std::uint64_t> appended{0};  // every byte ever appended
    std::atomic<std::uint64_t> written{0};   // ... and written, or dropped after a failure

    bool flushed() const noexcept { return pending.empty() && !sending_now; }

    static void flush(const std::shared_ptr<State>& state) {
      if (state->sending_now || state->pending.empty() || state->failure || state->stream == nullptr) return;
      state->sending.swap(state->pending);
      state->pending.clear();
      state->sending_now = true;
      boost::asio::async_write(*state->stream, boost::asio::buffer(state->sending),
                               [state](boost::beast::error_code ec, std::size_t) {
                                 state->sending_now = false;
                                 state->written += state->sending.size();
                                 state->sending.clear();
                                 // A burst's buffer is not kept for the rest of the connection.
                                 if (state->sending.capacity() > kKeptBuffer) std::string().swap(state->sending);
                                 if (ec) {
                                   state->failure = ec;
                                   state->written += state->pending.size();
                                   state->pending.clear();
                                 }
                                 state->wake.cancel();
                                 flush(state);
                               });
    }
  };

  template <class ConstBuffers>
  struct AppendOp {
    std::shared_ptr<State> state;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      // Never complete inside the initiating call.
      if (!started) {
        started = true;
        boost::asio::post(std::move(self));
        return;
      }
      if (state->failure) return self.complete(state->failure, 0);
      if (state->stream == nullptr) return self.complete(boost::asio::error::operation_aborted, 0);
      if (state->pending.size() >= kPendingLimit) {
        state->wake.async_wait(std::move(self));
        return;
      }
      std::size_t appended = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        state->pending.append(static_cast<const char*>(buffer.data()), buffer.size());
        appended += buffer.size();
      }
      state->appended += appended;
      State::flush(state);
      self.complete({}, appended);
    }
  };

  struct TeardownOp {
    BatchingStream& stream;
    boost::beast::role_type role;
    bool tearing = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      if (tearing) return self.complete(ec);
      const auto& state = *stream.state_;
      if (!state.flushed() && !state.failure) {
        stream.state_->wake.async_wait(std::move(self));
        return;
      }
      tearing = true;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.stream_, std::move(self));
    }
  };

  boost::beast::tcp_stream stream_;
  std::shared_ptr<State> state_;
};

}  // namespace hq::web::detail
