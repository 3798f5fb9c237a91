/*
 * Masks the values of secret query parameters or cookies found in free text. The names key, token
 * and hollowquill_key are matched ignoring case, after "+" and "%XX" are decoded. redact_secrets
 * walks the text once. At each place a parameter can start, it scans for '='; when the name is
 * secret, it writes the name and '=' followed by kRedactedValue and skips the value up to its
 * separator.
 */
#include "core/redact.hpp"

#include <algorithm>
#include <cctype>

namespace hq::log {

namespace {

// Longer names are no secret parameter, even percent-encoded.
constexpr std::size_t kLongestName = 64;

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// A parameter name as the query reader sees it: "+" and "%XX" decoded.
std::string decoded_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      out += ' ';
    } else if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Parameters and cookies whose values are secrets.
bool is_secret_parameter(std::string_view raw_name) {
  const std::string name = decoded_name(raw_name);
  return same_letters(name, "key") || same_letters(name, "token") || same_letters(name, "hollowquill_key");
}

bool ends_parameter(char c) {
  return c == '&' || c == ';' || c == '#' || c == ',' || std::isspace(static_cast<unsigned char>(c));
}

bool starts_parameter(char c) { return c == '?' || c == '&' || c == ';' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A parameter begins at the start of the text or after a separator.
    if (i == 0 || starts_parameter(text[i - 1])) {
      std::size_t equals = i;
      // The scan also stops at '?', so in "/p?key=x" the name after '?' is examined from the next
      // position, and it gives up after about 64 characters.
      while (equals < text.size() && equals - i <= kLongestName && text[equals] != '=' && text[equals] != '?' &&
             !ends_parameter(text[equals])) {
        ++equals;
      }
      if (equals < text.size() && text[equals] == '=' && is_secret_parameter(text.substr(i, equals - i))) {
        std::size_t end = equals + 1;
        while (end < text.size() && !ends_parameter(text[end])) ++end;
        out.append(text.substr(i, equals - i)).append("=").append(kRedactedValue);
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace hq::log
