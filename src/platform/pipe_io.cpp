/*
 * LineReader keeps one growing byte buffer: next_line reads chunks from the pipe into its tail and
 * asks take_line to cut a line from the unread part, which starts at begin_. PipeWriter sends a
 * whole buffer to the pipe under a time limit and records in three flags how the last write ended.
 */
#include "platform/pipe_io.hpp"

#include "platform/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <variant>

namespace hq::platform {
namespace {

namespace asio = boost::asio;

// The end of the last whole UTF-8 character at or before `at` (never cuts a
// multi-byte character when a line is split).
std::size_t character_boundary(std::string_view s, std::size_t at) {
  // Example: a three-byte character at indices 1023 to 1025 with at = 1024 steps back once to its
  // lead byte at 1023, so the piece ends before it. If the walk reaches index 0, the cut falls
  // back to `at`, so a piece is never empty.
  if (at >= s.size()) return at;
  std::size_t cut = at;
  for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<std::uint8_t>(s[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return cut == 0 ? at : cut;
}

}  // namespace

LineReader::LineReader(core::Executor executor, UniqueFd fd, std::size_t buffer_size, std::size_t max_line)
    : pipe_(executor, fd.release()), chunk_(std::max<std::size_t>(buffer_size, 1)),
      max_line_(std::max<std::size_t>(max_line, 4)) {}

std::optional<std::string> LineReader::take_line() {
  const std::string_view pending = std::string_view(data_).substr(begin_);
  // Bytes before scan_ were searched on an earlier call and held no line feed, so only newly read
  // bytes are searched.
  const void* found = std::memchr(pending.data() + scan_, '\n', pending.size() - scan_);
  std::size_t length = 0;
  std::size_t consumed = 0;
  if (found != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(found) - pending.data());
    consumed = length + 1;
    if (length > 0 && pending[length - 1] == '\r') --length;
  } else if (pending.size() > max_line_) {
    length = character_boundary(pending, max_line_);
    consumed = length;
  } else if (ended_ && !pending.empty()) {
    length = consumed = pending.size();
  } else {
    scan_ = pending.size();
    return std::nullopt;
  }
  std::string line = utf8_lossy(pending.substr(0, length));
  begin_ += consumed;
  scan_ = 0;
  // The consumed prefix is erased only once it exceeds half the buffer, so erasing does not happen
  // on every line.
  if (begin_ == data_.size()) {
    data_.clear();
    begin_ = 0;
  } else if (begin_ > data_.size() / 2) {
    data_.erase(0, begin_);
    begin_ = 0;
  }
  return line;
}

core::Task<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    if (auto line = take_line()) co_return line;
    if (ended_) co_return std::nullopt;
    const std::size_t old = data_.size();
    // The buffer grows by one chunk for the read and is then trimmed to the bytes actually
    // received.
    data_.resize(old + chunk_);
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(data_.data() + old, chunk_),
                                                  asio::as_tuple(asio::use_awaitable));
    data_.resize(old + n);
    if (ec) ended_ = true;  // the end of the stream and read errors end the reading alike
  }
}

void LineReader::close() noexcept {
  boost::system::error_code ignored;
  pipe_.close(ignored);
}

PipeWriter::PipeWriter(core::Executor executor, UniqueFd fd) : pipe_(executor, fd.release()) {}

core::Task<core::Status> PipeWriter::write_all(std::string bytes, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  timed_out_ = false;
  broken_ = false;
  if (!pipe_.is_open()) co_return core::Error{"the console input is closed"};
  asio::steady_timer timer(pipe_.get_executor(), limit);
  auto outcome = co_await (asio::async_write(pipe_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, which cancels the write; some bytes may already be in
  // the pipe, so cut_off_ stays set until a later write succeeds.
  if (outcome.index() == 1) {
    cut_off_ = true;
    timed_out_ = true;
    co_return core::Error{fmt::format("the process did not read its input within {} ms", limit.count())};
  }
  auto [ec, written] = std::get<0>(outcome);
  if (ec) {
    broken_ = ec == asio::error::broken_pipe;
    co_return core::Error{ec.message()};
  }
  if (written != bytes.size()) co_return core::Error{"failed to write whole buffer"};
  cut_off_ = false;
  co_return core::success();
}

void PipeWriter::close() noexcept {
  boost::system::error_code ignored;
  pipe_.close(ignored);
}

}  // namespace hq::platform
