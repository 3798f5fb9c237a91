/*
 * Turns pieces of a request into typed values, or into refusals carrying an HTTP status and a
 * message. It covers UUID path segments, query-string fields, JSON bodies and the Content-Length
 * header. UUID parsing accepts a fixed set of textual forms. Only on failure does it scan the
 * input again to build a precise reason. walk_query hands each decoded field value to the caller's
 * store callback and reports duplicate and missing required fields. A JSON body is refused before
 * any of it is read when the content type is not JSON. A failed parse's reason chooses between a
 * 400 syntax refusal and a 422 type refusal.
 */
#include "web/readers.hpp"

#include "web/url.hpp"

#include <array>
#include <cctype>
#include <charconv>

namespace hq::web {

// ---- path id ----------------------------------------------------------------

namespace {

bool is_hex(char c) noexcept { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that is_hex has already accepted.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Reads 32 hex digits as 16 bytes, high digit first: a text starting with 0a gives data[0] ==
// 0x0a. The caller guarantees both the length and the digits.
boost::uuids::uuid from_hex(std::string_view hex32) {
  boost::uuids::uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    id.data[i] = static_cast<std::uint8_t>(hex_digit(hex32[2 * i]) * 16 + hex_digit(hex32[2 * i + 1]));
  }
  return id;
}

// Explains why `input` is not a UUID (called only when it is not one).
std::string uuid_reason(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // Braces or a urn:uuid: prefix are stripped here at any length, and offset keeps reported
  // positions counted from the start of the whole input.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    simple = false;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size();) {
    const auto byte = static_cast<unsigned char>(body[i]);
    std::size_t width = 1;
    // A non-ASCII byte is reported with its whole UTF-8 sequence, whose width is taken from the
    // lead byte. Positions are 1-based.
    if (byte >= 0x80) {
      width = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      return "invalid character: found `" + std::string(body.substr(i, width)) + "` at " +
             std::to_string(i + offset + 1);
    }
    if (body[i] == '-') {
      // Only the first four hyphens are recorded; any further ones only raise the count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (!is_hex(body[i])) {
      return "invalid character: found `" + std::string(1, body[i]) + "` at " + std::to_string(i + offset + 1);
    }
    i += width;
  }
  // A bare string without hyphens is judged by its whole length, so an empty segment gives
  // "invalid length: found 0".
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  // These are where the groups begin in the 36-character form, so hyphens belong at 8, 13, 18 and
  // 23.
  constexpr std::array<std::size_t, 5> starts{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
  for (std::size_t group = 0; group < 4; ++group) {
    // The first misplaced hyphen names its group. In 0123456-89ab-… the first hyphen sits at 7
    // rather than 8, so the reason is group 0, expected 8, found 7.
    if (bounds[group] != starts[group + 1] - 1) {
      const std::size_t begin = group == 0 ? 0 : bounds[group - 1] + 1;
      return "invalid group length in group " + std::to_string(group) + ": expected " +
             std::to_string(lengths[group]) + ", found " + std::to_string(bounds[group] - begin);
    }
  }
  // Every hyphen is in place, so only the last group can be off, and its length is whatever
  // follows position 24.
  return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - starts[4]);
}

}  // namespace

core::Result<boost::uuids::uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  // Braces and urn:uuid: are accepted only around the hyphenated form, hence the exact sizes 38
  // and 45. The 32-digit form is accepted only bare.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == 45 && body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  }
  std::string hex;
  if (body.size() == 32) {
    hex = body;
  } else if (body.size() == 36 && body[8] == '-' && body[13] == '-' && body[18] == '-' && body[23] == '-') {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += body[i];
    }
  }
  // Hex digits of either case are accepted. Any other input leaves hex short or holding a non-hex
  // byte.
  const bool all_hex = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), is_hex);
  if (all_hex) return from_hex(hex);
  // The reason is worked out from the original text, prefix included.
  return core::Error(uuid_reason(text));
}

Read<boost::uuids::uuid> read_path_id(std::string_view segment) {
  auto id = parse_uuid(segment);
  if (!id) return Refusal{400, "Invalid URL: UUID parsing failed: " + id.error().message};
  return *id;
}

Read<boost::uuids::uuid> read_path_id(const Request& request, std::string_view name) {
  // A missing parameter reads as an empty segment and is refused with "invalid length: found 0".
  return read_path_id(request.param(name).value_or(std::string_view{}));
}

// ---- query strings ----------------------------------------------------------

namespace detail {

// The match is case-sensitive. On failure out is left unchanged and the reason is returned.
std::optional<std::string> convert_bool(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return "provided string was not `true` or `false`";
  }
  return std::nullopt;
}

std::optional<std::string> convert_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  // One leading '+' is allowed. A lone '+' or any '-' counts as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This test equals value * 10 + digit > max but cannot overflow. With max 255, the prefix 25
    // followed by 6 gives 25 > 24, so 256 is refused; 255 gives 25 > 25, which is false.
    if (value > (max - digit) / 10) overflow = true;
    // After an overflow the scan goes on, so a later non-digit is still reported as an invalid
    // digit rather than as too large.
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return "number too large to fit in target type";
  out = value;
  return std::nullopt;
}

namespace {

// Picks each field's own value decoder; none passes the raw text through unchanged.
std::string decoded(std::string_view raw, QueryDecoding decoding) {
  switch (decoding) {
    case QueryDecoding::text:
      return form_decode(raw);
    case QueryDecoding::bytes:
      return form_decode_bytes(raw);
    case QueryDecoding::none:
      break;
  }
  return std::string(raw);
}

}  // namespace

std::optional<std::string> walk_query(std::string_view query, const std::vector<std::string_view>& names,
                                      const std::vector<bool>& required, const std::vector<QueryDecoding>& decodings,
                                      const std::function<std::optional<std::string>(std::size_t, std::string_view)>& store) {
  std::vector<bool> seen(names.size(), false);
  // Keys are always form-decoded, whatever the field's decoding, and keys that match no name are
  // ignored.
  for (const auto& [raw_key, raw_value] : raw_query_pairs(query)) {
    const std::string key = form_decode(raw_key);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != key) continue;
      // A second occurrence of a known key is refused, even when its value is the same.
      if (seen[i]) return "duplicate field `" + key + "`";
      seen[i] = true;
      // The first store that fails ends the walk with its reason, so later pairs are never stored.
      if (auto reason = store(i, decoded(raw_value, decodings[i]))) return reason;
      break;
    }
  }
  // Missing fields are checked only after every pair has passed, so duplicates and bad values are
  // reported first.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (required[i] && !seen[i]) return "missing field `" + std::string(names[i]) + "`";
  }
  return std::nullopt;
}

Refusal query_refusal(std::string reason) { return Refusal{400, "Failed to deserialize query string: " + reason}; }

}  // namespace detail

// ---- JSON bodies ------------------------------------------------------------

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
  });
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Parameters after ';' are ignored and spaces or tabs are trimmed. application/vnd.api+json;
  // charset=utf-8 passes, while text/json and application/json-patch do not.
  const std::string_view essence = trim(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  const auto plus = subtype.rfind('+');
  // rfind finds the last '+', so only a final +json suffix counts.
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

bool is_json_syntax_reason(std::string_view reason) {
  // A member prefix is a member path followed by ": ": field names, dots and
  // array positions ("enabled", "config.port", "[6]").
  const auto colon = reason.find(": ");
  // For example, "config.port: invalid number" is reduced to "invalid number", which is a syntax
  // reason. A reason whose text before ': ' contains a space keeps its whole text.
  if (colon != std::string_view::npos && colon > 0 &&
      std::all_of(reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return c == '_' || c == '.' || c == '[' || c == ']' || std::isalnum(static_cast<unsigned char>(c)) != 0;
      })) {
    reason.remove_prefix(colon + 2);
  }
  // These are known openings of syntax errors. Every other reason is taken as a value that does
  // not fit the target type.
  static constexpr std::array<std::string_view, 14> kSyntax{
      "EOF while parsing",      "expected ",
      "invalid escape",         "invalid number",
      "number out of range",    "invalid unicode code point",
      "control character",      "key must be a string",
      "lone leading surrogate", "trailing comma",
      "trailing characters",    "unexpected end of hex escape",
      "recursion limit exceeded", "unexpected end of input"};
  return std::any_of(kSyntax.begin(), kSyntax.end(), [&](std::string_view prefix) { return reason.starts_with(prefix); });
}

namespace detail {

core::Task<Read<std::string>> read_json_text(Request& request) {
  const auto type = request.headers.find("content-type");
  // Checked before the body is read, so a wrong or missing type never costs a body read.
  if (!type || !is_json_content_type(*type)) {
    co_return Refusal{415, "Expected request with `Content-Type: application/json`"};
  }
  BodyRead read = co_await request.read_body();
  switch (read.fault) {
    case BodyRead::Fault::none: break;
    case BodyRead::Fault::too_large:
      co_return Refusal{413, "Failed to buffer the request body: length limit exceeded"};
    case BodyRead::Fault::transport:
      co_return Refusal{400, "Failed to buffer the request body: " + read.reason};
  }
  co_return std::move(read.body);
}

Refusal json_refusal(std::string reason) {
  // For example, "missing field `name`" is not a syntax reason, so it gives 422.
  if (is_json_syntax_reason(reason)) return Refusal{400, "Failed to parse the request body as JSON: " + reason};
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + reason};
}

}  // namespace detail

Response answer(const core::Status& status, int ok) {
  // ok is the success status to send. Any failure becomes 400 with the error's message as plain
  // text.
  if (status) return Response::empty(ok);
  return Response::text(400, status.error().message);
}

std::optional<std::uint64_t> announced_length(const Request& request) {
  const auto length = request.headers.find("content-length");
  if (!length) return std::nullopt;
  std::uint64_t bytes = 0;
  // from_chars takes no sign or spaces, and the whole header must be digits. An empty value,
  // 12abc, or a number too large for 64 bits all count as no length.
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), bytes);
  if (ec != std::errc{} || end != length->data() + length->size()) return std::nullopt;
  return bytes;
}

}  // namespace hq::web
