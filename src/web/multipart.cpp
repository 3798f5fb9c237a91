/*
 * Parses a multipart/form-data body as it arrives. read_multipart_boundary takes the boundary from
 * Content-Type. MultipartReader then moves through the states preamble, delimiter, content and
 * done, using fill to add body bytes to one buffer that holds only data not yet handed out.
 * next_part drains any content left unread, finds a delimiter, tells another part from the closing
 * delimiter and parses the part's headers. next_chunk and read_part then give that part's content
 * up to the next delimiter. A fault sets failed_, and every later call returns the same error.
 */
#include "web/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace hq::web {

namespace {

// Caps the bytes that may gather while a part's headers, or the padding after a delimiter, are
// still incomplete.
constexpr std::size_t kHeadersLimit = 16 * 1024;
constexpr std::size_t kBoundaryLimit = 70;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Parameter {
  std::string name;
  std::string value;
};

// The parameters after the first ";" of a header value: token=token or
// token="quoted \"text\"".
std::vector<Parameter> parameters(std::string_view value) {
  std::vector<Parameter> found;
  // Parsing starts after the first ';', so the main token, such as form-data, is never taken as a
  // parameter.
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const std::size_t equals = value.find('=', at);
    const std::size_t next_semicolon = value.find(';', at);
    // A piece with no '=' before the next ';' is skipped, and when no '=' is left at all the walk
    // ends.
    if (equals == std::string_view::npos || (next_semicolon != std::string_view::npos && next_semicolon < equals)) {
      at = next_semicolon;
      continue;
    }
    Parameter parameter;
    parameter.name = std::string(trim(value.substr(at, equals - at)));
    // Only names are lower-cased, so FILENAME matches filename, while values keep their case.
    std::transform(parameter.name.begin(), parameter.name.end(), parameter.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    at = equals + 1;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    // In a quoted value a backslash makes the next byte literal: filename="a\"b" yields a"b. An
    // unclosed quote runs to the end.
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        parameter.value.push_back(value[at]);
        ++at;
      }
      at = value.find(';', at);
    } else {
      const std::size_t end = value.find(';', at);
      parameter.value = std::string(trim(value.substr(at, end == std::string_view::npos ? end : end - at)));
      at = end;
    }
    found.push_back(std::move(parameter));
  }
  return found;
}

}  // namespace

Read<std::string> read_multipart_boundary(const Request& request) {
  const Refusal refused{400, std::string(kMultipartBoundaryError)};
  const auto type = request.headers.find("content-type");
  if (!type) return refused;
  const std::string_view value = *type;
  // Only the media type before ';' is compared, and without regard to case.
  if (!iequals(trim(value.substr(0, value.find(';'))), "multipart/form-data")) return refused;
  // Only the first boundary parameter counts: it is either returned or refused.
  for (auto& parameter : parameters(value)) {
    if (parameter.name != "boundary") continue;
    if (parameter.value.empty() || parameter.value.size() > kBoundaryLimit) return refused;
    return std::move(parameter.value);
  }
  return refused;
}

std::optional<std::string> disposition_file_name(std::string_view value) {
  for (auto& parameter : parameters(value)) {
    if (parameter.name == "filename") return std::move(parameter.value);
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(Request& request, std::string_view boundary)
    : request_(request), delimiter_("\r\n--" + std::string(boundary)), buffer_("\r\n") {}

// Sets both failed_ and done, so every later next_part or next_chunk call returns this same error.
core::Error MultipartReader::fail() {
  failed_ = true;
  state_ = State::done;
  return core::Error(std::string(kMultipartError));
}

// A read that succeeds but brings no bytes still returns true, and callers loop to ask again.
core::Task<bool> MultipartReader::fill() {
  if (failed_ || body_ended_) co_return false;
  BodyPiece piece = co_await request_.read_body_some();
  if (piece.fault != BodyRead::Fault::none) {
    failed_ = true;
    co_return false;
  }
  buffer_ += piece.data;
  body_ended_ = piece.end;
  co_return true;
}

// Worked example: with boundary xyz the delimiter is 7 bytes, so 6 bytes stay between reads, and a
// delimiter split across two reads is still found.
core::Task<core::Status> MultipartReader::find_delimiter() {
  for (;;) {
    if (const auto at = buffer_.find(delimiter_); at != std::string::npos) {
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::delimiter;
      co_return core::success();
    }
    // Only the bytes that may still begin a delimiter are kept.
    if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
    if (!co_await fill()) co_return fail();
  }
}

core::Task<core::Result<bool>> MultipartReader::after_delimiter() {
  for (;;) {
    // A "--" right after the boundary marks the closing delimiter, and the epilogue after it is
    // never read.
    if (buffer_.size() >= 2 && buffer_.compare(0, 2, "--") == 0) {
      state_ = State::done;
      co_return false;
    }
    // Transport padding, then the line break before the part's headers.
    std::size_t at = 0;
    while (at < buffer_.size() && (buffer_[at] == ' ' || buffer_[at] == '\t')) ++at;
    // A decision waits until two bytes past the padding have arrived. Anything other than CRLF
    // there is malformed.
    if (buffer_.size() >= at + 2) {
      if (buffer_.compare(at, 2, "\r\n") != 0) co_return fail();
      buffer_.erase(0, at + 2);
      co_return true;
    }
    if (buffer_.size() > kHeadersLimit) co_return fail();
    if (!co_await fill()) co_return fail();
  }
}

core::Task<core::Result<server::files::UploadParts::Part>> MultipartReader::read_headers() {
  std::size_t end = std::string::npos;
  for (;;) {
    // A part without headers starts with the empty line at once.
    if (buffer_.compare(0, 2, "\r\n") == 0) {
      end = 0;
      break;
    }
    // end includes the last header's CRLF, and the later erase of end + 2 also removes the blank
    // line. For example, "A: b\r\n\r\nDATA" gives end 6 and leaves DATA.
    end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      end += 2;
      break;
    }
    if (buffer_.size() > kHeadersLimit) co_return fail();
    if (!co_await fill()) co_return fail();
  }
  if (end > kHeadersLimit) co_return fail();
  Part part;
  std::string_view headers(buffer_.data(), end);
  // Only Content-Disposition lines are read, and the last such line decides the file name. Lines
  // without a colon are skipped.
  while (!headers.empty()) {
    const std::size_t line_end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, line_end);
    headers.remove_prefix(line_end == std::string_view::npos ? headers.size() : line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "content-disposition")) {
      part.file_name = disposition_file_name(line.substr(colon + 1));
    }
  }
  buffer_.erase(0, end + 2);
  state_ = State::content;
  co_return part;
}

core::Task<core::Result<std::optional<server::files::UploadParts::Part>>> MultipartReader::next_part() {
  using Answer = std::optional<Part>;
  if (failed_) co_return fail();
  // Unread content is drained so the reader reaches the next delimiter. Each step may buffer up to
  // a chunk before that chunk is dropped.
  while (state_ == State::content) {
    auto skipped = co_await next_chunk();
    if (!skipped) co_return skipped.error();
  }
  if (state_ == State::preamble) {
    if (auto found = co_await find_delimiter(); !found) co_return found.error();
  }
  // At this point done means the closing delimiter was seen, so no part remains.
  if (state_ == State::done) co_return Answer{};
  auto more = co_await after_delimiter();
  if (!more) co_return more.error();
  if (!*more) co_return Answer{};
  auto part = co_await read_headers();
  if (!part) co_return part.error();
  co_return Answer{std::move(*part)};
}

core::Task<core::Result<std::optional<std::string>>> MultipartReader::next_chunk() {
  using Answer = std::optional<std::string>;
  if (failed_) co_return fail();
  // The empty answer also marks the end of a part for callers that loop on chunks.
  if (state_ != State::content) co_return Answer{};
  // The buffer up to `scanned` holds no start of a delimiter; only what
  // arrived since is searched again.
  std::size_t scanned = 0;
  for (;;) {
    const auto at = buffer_.find(delimiter_, scanned);
    // A delimiter at the front ends the part. It is consumed here, and next_part continues from
    // after_delimiter.
    if (at == 0) {
      buffer_.erase(0, delimiter_.size());
      state_ = State::delimiter;
      co_return Answer{};
    }
    // Content before a delimiter is returned even when it is smaller than a chunk. The delimiter
    // stays for the next call.
    if (at != std::string::npos) {
      std::string chunk = buffer_.substr(0, at);
      buffer_.erase(0, at);
      co_return Answer{std::move(chunk)};
    }
    // Everything but a possible start of the delimiter is content.
    const std::size_t safe = buffer_.size() >= delimiter_.size() ? buffer_.size() - (delimiter_.size() - 1) : 0;
    scanned = safe;
    // Worked example: with a 7-byte delimiter and 1,048,582 bytes buffered, safe is 1,048,576
    // (exactly kMultipartChunk), so that much goes out and 6 bytes stay. Anything smaller waits
    // for more body.
    if (safe >= kMultipartChunk) {
      std::string chunk = buffer_.substr(0, safe);
      buffer_.erase(0, safe);
      co_return Answer{std::move(chunk)};
    }
    // A body that ends inside a part's content fails the whole parse.
    if (!co_await fill()) co_return fail();
  }
}

// Collects the whole rest of the part in memory, unlike the bounded pieces of next_chunk.
core::Task<core::Result<std::string>> MultipartReader::read_part() {
  std::string whole;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return chunk.error();
    if (!*chunk) co_return whole;
    whole += **chunk;
  }
}

}  // namespace hq::web
