#pragma once
// The shortest decimal digits that read back to the same float or double.

#include <charconv>
#include <string>
#include <string_view>

namespace hq::codec::detail {

struct FloatDigits {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;    // decimal exponent of the first digit
};

// For a finite, positive value.
template <class F>
FloatDigits shortest_digits(F magnitude) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  FloatDigits out;
  for (char c : text.substr(0, e))
    if (c != '.') out.digits += c;
  // from_chars takes a leading "-" but not a "+".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), out.exponent);
  return out;
}

}  // namespace hq::codec::detail
