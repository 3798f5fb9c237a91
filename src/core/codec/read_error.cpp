/*
 * Formats the reason with its line and column, prefixed by the member path when one was kept.
 */
#include "core/codec/read_error.hpp"

#include <fmt/format.h>

namespace hq::codec {

std::string ReadError::message() const {
  if (path.empty()) return fmt::format("{} at line {} column {}", reason, line, column);
  return fmt::format("{}: {} at line {} column {}", path, reason, line, column);
}

}  // namespace hq::codec
