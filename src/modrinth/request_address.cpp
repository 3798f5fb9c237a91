/*
 * Turns ids and query pairs into address text by escaping them byte by byte. path_segment keeps
 * only the unreserved characters and escapes a segment made only of dots as a whole, form_encode
 * writes a space as "+", and query_string joins form-encoded pairs. JSON arrays come from the
 * codec's compact writer.
 */
#include "modrinth/request_address.hpp"

#include "core/codec/write.hpp"

namespace hq::modrinth {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  // The high four bits pick the first digit and the low four bits pick the second, so a space
  // (0x20) becomes "%20".
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string path_segment(std::string_view id) {
  // This is true only for a non-empty id made of dots, so "..." becomes "%2E%2E%2E" while "a.b"
  // keeps its dot. An empty id gives an empty segment.
  const bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    // The cast comes first so that bytes above 0x7F compare and shift as 128..255, not as negative
    // values.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = is_alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) out += ch;
    else append_escape(out, c);
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ') out += '+';
    else append_escape(out, c);
  }
  return out;
}

std::string query_string(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // The first pair starts with "?" and each later pair with "&".
    out += out.empty() ? '?' : '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string json_string_array(const std::vector<std::string>& items) { return codec::write_compact(items); }

}  // namespace hq::modrinth
