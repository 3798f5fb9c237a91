#pragma once
// Small pieces of URL handling shared by the router, the readers, the access
// check and the request log.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::web {

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Decodes an HTML form value: "+" is a space, then "%XX" escapes; bytes that
// are not valid UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);
// The same with the bytes kept as they are.
std::string form_decode_bytes(std::string_view text);

bool valid_utf8(std::string_view text) noexcept;

// The query's "key=value" pairs as they stand, undecoded, in order; empty
// pairs skipped.
std::vector<std::pair<std::string_view, std::string_view>> raw_query_pairs(std::string_view query);

// The query's "key=value" pairs, form-decoded, in order; empty pairs skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The first value of `key` in the query, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The target with every `key` pair removed (and no "?" when nothing is left).
std::string remove_query_key(std::string_view target, std::string_view key);

// The target as it may be logged: the values of the `token` and `key`
// parameters (any letter case, after "?", "&" or ";") replaced by "REDACTED".
std::string redact_target(std::string_view target);

}  // namespace hq::web
