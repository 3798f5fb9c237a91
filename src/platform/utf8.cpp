#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace hq::platform {
namespace {

// Length of the well-formed sequence starting at `at`, or 0 with `bad` set to
// the number of bytes that make up the maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= s.size()) {
      bad = i;
      return 0;
    }
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = sequence_length(bytes, at, bad);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::size_t without_cut_character(std::string_view bytes) noexcept {
  // A sequence is at most four bytes long, so its lead byte lies within the
  // last three.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if ((lead & 0xC0U) == 0x80U) continue;  // a continuation byte: look further back
    if (lead < 0xC2 || lead > 0xF4) return bytes.size();
    std::size_t bad = 0;
    // Cut off: the sequence is well-formed as far as it goes and runs past the end.
    if (sequence_length(bytes, at, bad) == 0 && bad == back) return at;
    return bytes.size();
  }
  return bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequence_length(bytes, at, bad);
    if (length == 0) {
      out += kReplacement;
      at += bad;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The white-space character that starts at `at`: its length, or 0.
std::size_t space_at(std::string_view text, std::size_t at) noexcept {
  std::size_t bad = 0;
  const std::size_t length = sequence_length(text, at, bad);
  if (length == 0) return 0;
  char32_t c = length == 1 ? static_cast<std::uint8_t>(text[at])
                           : static_cast<std::uint8_t>(text[at]) & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[at + k]) & 0x3F);
  return is_unicode_space(c) ? length : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  // The end: the last character that is not white space, found going forward
  // (UTF-8 cannot be decoded backwards reliably when it is broken).
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const std::size_t length = space_at(text, at);
    if (length != 0) {
      at += length;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t step = sequence_length(text, at, bad);
    at += step == 0 ? std::max<std::size_t>(bad, 1) : step;
    end = at;
  }
  return text.substr(begin, end - begin);
}

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace hq::platform
