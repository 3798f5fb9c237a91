/*
 * Builds a Content-Disposition value for a download: a quoted ASCII filename with control
 * characters dropped and quotes and backslashes escaped, plus an RFC 5987 filename* parameter when
 * the name has non-ASCII bytes.
 */
#include "web/content_disposition.hpp"

#include "platform/utf8.hpp"

#include <cstdio>

namespace hq::web {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: ALPHA / DIGIT / "!#$&+-.^_`|~".
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string attachment_disposition(std::string_view file_name) {
  std::string plain;
  std::string encoded;
  bool ascii_only = true;
  for (char ch : platform::utf8_lossy(file_name)) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) continue;
    // Non-ASCII bytes stay out of the quoted name but are percent-encoded below; for example, "é"
    // (bytes C3 A9) becomes "%C3%A9".
    if (c >= 0x80) {
      ascii_only = false;
    } else {
      if (c == '"' || c == '\\') plain.push_back('\\');
      plain.push_back(ch);
    }
    if (is_attr_char(c)) {
      encoded.push_back(ch);
    } else {
      char hex[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  // A name of only control or non-ASCII characters leaves nothing to quote.
  if (plain.empty()) plain = "download";
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (!ascii_only) value += "; filename*=UTF-8''" + encoded;
  return value;
}

}  // namespace hq::web
