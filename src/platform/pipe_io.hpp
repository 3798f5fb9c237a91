#pragma once
// Asynchronous reading and writing of a child's pipes.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace hq::platform {

// Reads text lines from a pipe. A line ends at a line feed; the line feed and
// one carriage return right before it are removed. A last line that the
// stream ends without a line feed is still delivered. Bytes that are not
// UTF-8 become U+FFFD, so a bad byte never ends the reading.
class LineReader {
 public:
  static constexpr std::size_t kDefaultBuffer = 8 * 1024;
  // A line longer than this is delivered in pieces of at most this size, so
  // output without line ends cannot grow without bound.
  static constexpr std::size_t kDefaultMaxLine = 1024 * 1024;

  LineReader(core::Executor executor, UniqueFd fd, std::size_t buffer_size = kDefaultBuffer,
             std::size_t max_line = kDefaultMaxLine);

  // The next line; none at the end of the stream or after a read error.
  core::Task<std::optional<std::string>> next_line();

  // Closes the pipe; a pending read ends with none.
  void close() noexcept;

 private:
  std::optional<std::string> take_line();

  boost::asio::posix::stream_descriptor pipe_;
  std::size_t chunk_;
  std::size_t max_line_;
  std::string data_;
  std::size_t begin_ = 0;  // first unread byte of data_
  std::size_t scan_ = 0;   // bytes from begin_ already searched for a line feed
  bool ended_ = false;
};

// Writes to a pipe (a child's standard input).
class PipeWriter {
 public:
  PipeWriter(core::Executor executor, UniqueFd fd);

  // Writes every byte, or fails with a sentence: the system's text for a
  // write error (a child that has ended gives "Broken pipe"), or a time-out
  // when the reader has not taken the bytes within `limit`.
  core::Task<core::Status> write_all(std::string bytes, std::chrono::milliseconds limit);

  // True after a write that the time limit cut off, until a write succeeds:
  // part of its bytes may be in the pipe.
  bool cut_off() const noexcept { return cut_off_; }
  // True when the last write ended at its time limit.
  bool timed_out() const noexcept { return timed_out_; }
  // True when the last write failed because the reading end is closed (the
  // child has ended, or closed its input).
  bool broken() const noexcept { return broken_; }

  void close() noexcept;
  bool is_open() const noexcept { return pipe_.is_open(); }

 private:
  boost::asio::posix::stream_descriptor pipe_;
  bool cut_off_ = false;
  bool timed_out_ = false;
  bool broken_ = false;
};

}  // namespace hq::platform
