/*
 * Reads the two upload limits from environment variables and keeps each default unless its
 * variable holds a positive whole number of bytes.
 */
#include "web/upload_limits.hpp"

#include "core/log.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hq::web {

namespace {

void apply(const char* variable, std::size_t& limit) {
  const char* value = std::getenv(variable);
  // An unset or empty variable keeps the default without a warning.
  if (value == nullptr || *value == '\0') return;
  const std::string_view text(value);
  std::size_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // Rejects "12abc" (parsing stops early), "-5", "0" and values beyond size_t (out of range); each
  // leaves the default and logs a warning.
  if (ec != std::errc{} || end != text.data() + text.size() || bytes == 0) {
    log::get(log::kWeb).warn(std::string(variable) + " is not a number of bytes; using the default",
                             {{"value", text}});
    return;
  }
  limit = bytes;
}

}  // namespace

UploadLimits UploadLimits::from_environment() {
  UploadLimits limits;
  apply("HOLLOWQUILL_UPLOAD_LIMIT", limits.file);
  apply("HOLLOWQUILL_WORLD_UPLOAD_LIMIT", limits.world);
  return limits;
}

}  // namespace hq::web
