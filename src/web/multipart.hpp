#pragma once
// A multipart/form-data body read part by part and piece by piece as it
// arrives (Request::read_body_some), so uploads of any size pass through a
// buffer of about a mebibyte: a part's content comes in pieces of at least
// kMultipartChunk bytes (only its last piece may be smaller), so that each
// hand-over to the file writer carries that much. Every fault of the body, the route's
// body limit reached included, reads as "Error parsing `multipart/form-data`
// request".

#include "server/files/upload_source.hpp"
#include "web/http.hpp"
#include "web/readers.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hq::web {

inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";
inline constexpr std::string_view kMultipartBoundaryError = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::size_t kMultipartChunk = 1024 * 1024;

// The boundary of a multipart/form-data content type; refused with 400
// "Invalid `boundary` for `multipart/form-data` request" when the request is
// not multipart/form-data or names no usable boundary.
Read<std::string> read_multipart_boundary(const Request& request);

// The `filename` parameter of a Content-Disposition value, if it has one.
std::optional<std::string> disposition_file_name(std::string_view value);

class MultipartReader final : public server::files::UploadParts {
 public:
  MultipartReader(Request& request, std::string_view boundary);

  core::Task<core::Result<std::optional<Part>>> next_part() override;
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override;

  // The rest of the current part's content, whole.
  core::Task<core::Result<std::string>> read_part();

 private:
  enum class State { preamble, delimiter, content, done };

  // Reads the next piece of the body into the buffer; false when the body
  // has no more (an error is then kept in `failed_`).
  core::Task<bool> fill();
  core::Error fail();
  core::Task<core::Status> find_delimiter();  // preamble: up to and past the first delimiter
  core::Task<core::Result<bool>> after_delimiter();  // true when another part follows
  core::Task<core::Result<Part>> read_headers();

  Request& request_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  State state_ = State::preamble;
  bool body_ended_ = false;
  bool failed_ = false;
};

}  // namespace hq::web
