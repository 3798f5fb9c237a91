#pragma once
// Uploaded files as the server model reads them: the parts of a form, one
// after another, and each part's content in pieces as it arrives, so that no
// upload is ever held whole in memory. The web layer implements them over the
// request body.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <optional>
#include <string>

namespace hq::server::files {

// The content of one uploaded file.
class UploadContent {
 public:
  virtual ~UploadContent() = default;
  // The next piece (never empty), none once the content has ended, or why
  // it cannot be read.
  virtual core::Task<core::Result<std::optional<std::string>>> next_chunk() = 0;
};

// The parts of an upload form. Moving to the next part skips what is left
// of the current one; the content read is always the current part's.
class UploadParts : public UploadContent {
 public:
  struct Part {
    std::optional<std::string> file_name;  // the `filename` of its Content-Disposition
  };
  // The next part, none after the last one, or why it cannot be read.
  virtual core::Task<core::Result<std::optional<Part>>> next_part() = 0;
};

}  // namespace hq::server::files
