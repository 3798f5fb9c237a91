#pragma once
// Keeping secrets out of log text. Every log event passes through it
// (format_event): the access key and tokens in addresses, and the values of
// fields named after a secret or a header that carries one ("cookie",
// "authorization", ...), never reach the log, at any level.

#include <string>
#include <string_view>

namespace hq::log {

inline constexpr std::string_view kRedactedValue = "REDACTED";

// `text` with the value of every `key`, `token` or `hollowquill_key`
// parameter (any letter case, also percent-encoded; at the start, or after
// "?", "&", ";" or white space) replaced by "REDACTED".
std::string redact_secrets(std::string_view text);

}  // namespace hq::log
