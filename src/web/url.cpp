/*
 * Decodes and edits URL query strings. for_each_pair splits a query on '&' and on the first '=',
 * skipping empty pairs, and every query function here uses it, so they all agree on which pairs
 * exist. form_decode turns '+' into a space, decodes "%XX" escapes, and then repair_utf8 replaces
 * each invalid byte. Keys are compared only after decoding.
 */
#include "web/url.hpp"

#include "core/redact.hpp"

namespace hq::web {

namespace {

// Value of one hex digit in either letter case, or -1 when the character is not a hex digit.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // text must not be empty: byte(0) is read without a check.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 are refused because they could only start overlong forms. The narrowed
  // second-byte ranges refuse overlong three- and four-byte forms, surrogates (after 0xED) and
  // code points beyond U+10FFFF (after 0xF4).
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_sequence(text);
    // An invalid byte is replaced and skipped on its own. For example, a truncated "\xE2\x82" at
    // the end becomes two replacements: the lead fails the length check, then 0x82 is a bare
    // continuation byte.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

template <class F>
void for_each_pair(std::string_view query, F&& visit) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A trailing '&' leaves an empty remainder. "a=1&&b" yields "a=1", "" and "b", and the empty
    // pair is skipped below.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair with no '=' has an empty value. The third argument is the whole undecoded pair, which
    // remove_query_key copies as it stands.
    if (eq == std::string_view::npos) {
      visit(pair, std::string_view{}, pair);
    } else {
      visit(pair.substr(0, eq), pair.substr(eq + 1), pair);
    }
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape such as "%4" at the end or "%zz" is copied byte by byte.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes can take any value, including NUL and control characters, and may be
        // invalid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_decode_bytes(std::string_view text) {
  std::string spaced(text);
  // Pluses are replaced before escapes are decoded, so an encoded plus survives: "a+%2B" gives "a
  // +".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

std::string form_decode(std::string_view text) { return repair_utf8(form_decode_bytes(text)); }

bool valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The views point into query, which must outlive the returned vector.
std::vector<std::pair<std::string_view, std::string_view>> raw_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for_each_pair(query, [&](std::string_view key, std::string_view value, std::string_view) {
    pairs.emplace_back(key, value);
  });
  return pairs;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : raw_query_pairs(query)) pairs.emplace_back(form_decode(key), form_decode(value));
  return pairs;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  for_each_pair(query, [&](std::string_view raw_key, std::string_view value, std::string_view) {
    // Decoded keys are compared, so "%74oken" matches "token". Only the first match is kept; later
    // duplicates are ignored.
    if (!found && form_decode(raw_key) == key) found = form_decode(value);
  });
  return found;
}

std::string remove_query_key(std::string_view target, std::string_view key) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  std::string kept;
  for_each_pair(target.substr(mark + 1), [&](std::string_view raw_key, std::string_view, std::string_view pair) {
    // Pairs are dropped by decoded key, and the rest are copied raw in their order. "/p?key=x"
    // becomes "/p" with no '?'.
    if (form_decode(raw_key) == key) return;
    if (!kept.empty()) kept += '&';
    kept += pair;
  });
  std::string out(target.substr(0, mark));
  if (!kept.empty()) out += '?' + kept;
  return out;
}

std::string redact_target(std::string_view target) { return log::redact_secrets(target); }

}  // namespace hq::web
