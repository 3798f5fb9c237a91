/*
 * Feeds byte strings through a real pipe into LineReader and checks the lines it yields, then
 * checks the UTF-8 helpers for lossy decoding, validity and Unicode trimming. read_all writes from
 * a second thread in pieces of at most three bytes, so lines and multibyte characters arrive split
 * across reads. A one-thread runtime drives the reader coroutine until next_line yields nothing.
 */
#include "platform/pipe_io.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace hq::platform {
namespace {

// Reads every line of `bytes` written into a pipe by another thread.
std::vector<std::string> read_all(const std::string& bytes, std::size_t buffer, std::size_t max_line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // The three-byte writes split lines and characters across reads. The write end is closed even
  // after a failed write, and that close is what lets next_line report the end, so the reader loop
  // cannot hang.
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto n = ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 3));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  core::Runtime runtime(1);
  auto lines = runtime.block_on([&]() -> core::Task<std::vector<std::string>> {
    LineReader reader(co_await boost::asio::this_coro::executor, UniqueFd(fds[0]), buffer, max_line);
    std::vector<std::string> out;
    while (auto line = co_await reader.next_line()) out.push_back(*line);
    co_return out;
  }());
  // The thread is joined only after the reader has seen the end, which the writer's close has
  // already made possible.
  writer.join();
  return lines;
}

TEST(LineReader, SplitsLinesAsTheConsoleNeeds) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"line feed and CR LF", "a\nb\r\n", {"a", "b"}},
      {"only one CR is removed", "b\r\r\n", {"b\r"}},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"last line without line feed", "x\nlast", {"x", "last"}},
      {"nothing", "", {}},
      {"bad byte is replaced and reading goes on", "ok\n\xFFno\nnext\n", {"ok", fffd + "no", "next"}},
      {"cut sequence is one replacement", "\xE2\x82" "A\n", {fffd + "A"}},
      {"valid UTF-8 of exactly the longest length is one line", "\xC3\xA9\xE2\x82\xAC\n", {"\xC3\xA9\xE2\x82\xAC"}},
      {"long line is split at a character boundary", "abcd\xC3\xA9xy\n", {"abcd", "\xC3\xA9xy"}},
  };
  for (const auto& c : cases) {
    // With max_line 5, "abcd" plus the two-byte character would be 6 bytes, so the line breaks
    // before that character. The two-plus-three-byte case is exactly 5 bytes and stays one line.
    EXPECT_EQ(read_all(c.input, 4, 5), c.lines) << c.what;
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalInvalidParts) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC0\xAF", fffd + fffd},              // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                 // truncated at the end
      {"a\x80" "b", "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.output);
    // Only "plain" is valid, so validity must hold exactly when lossy decoding changes nothing.
    // The truncated four-byte prefix gives one replacement, while the overlong pair gives two.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
  }
}

TEST(Utf8, TrimmingRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string input;
    std::string trimmed;
  } cases[] = {
      {" \t Steve \r\n", "Steve"},
      {"\u00A0Steve\u3000", "Steve"},
      {"\u2003\u205F\u0085a b\u2028\u2029\u202F\u1680", "a b"},
      {"\u3000\u00A0", ""},
      {"", ""},
      {"Zo\u00EB", "Zo\u00EB"},
      {"\u200BSteve", "\u200BSteve"},  // a zero-width space is no white space
      {" a\xC2", "a\xC2"},              // a broken character at the end stays
  };
  // Only the ends are trimmed: the inner space of "a b" stays and a zero-width space is kept. In
  // the last case the leading space is removed while the broken byte at the end stays.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.input), c.trimmed) << c.input;
}

}  // namespace
}  // namespace hq::platform
