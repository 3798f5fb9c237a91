#pragma once
// Text placed inside HTML or XML markup: the five characters that could end
// or open markup are written as references ("&amp;", "&lt;", "&gt;",
// "&quot;", "&#39;"), which both languages read back as the text.

#include <string>
#include <string_view>

namespace hq::core {

inline std::string markup_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace hq::core
