/*
 * Cleans answer text in three steps. Utf8StreamDecoder passes through only valid UTF-8 and puts
 * U+FFFD in place of each invalid byte or broken sequence; the bytes of a character split across
 * calls wait in pending_ until the next feed. cut_at_stop_text drops everything from the first
 * kStopText on. finish_answer trims Unicode white space from both ends and gives nothing when
 * nothing else remains.
 */
#include "ai/answer_text.hpp"

#include <cstddef>

namespace hq::ai {
namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Char {
  char32_t code = 0;
  std::size_t length = 0;
};

// The character that starts at `pos` of valid UTF-8 text.
Char char_at(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + length > text.size()) length = text.size() - pos;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2 to 4. C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t code = length == 1 ? lead : lead & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3FU);
  }
  return {code, length};
}

// Start of the character that ends just before `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) noexcept {
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0U) == 0x80U && end - pos < 4) --pos;
  return pos;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed_ == 0) {
      ++i;
      if (byte < 0x80) {
        out += static_cast<char>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // Narrows the range allowed for the second byte. E0 needs A0–BF, which shuts out overlong
        // forms, and ED needs 80–9F, which shuts out surrogates.
        if (byte == 0xE0) lower_ = 0xA0;
        if (byte == 0xED) upper_ = 0x9F;
        needed_ = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // F0 needs 90–BF (no overlong forms) and F4 needs 80–8F (nothing above U+10FFFF).
        if (byte == 0xF0) lower_ = 0x90;
        if (byte == 0xF4) upper_ = 0x8F;
        needed_ = 3;
      } else {
        // C0, C1, F5–FF and stray continuation bytes each become one replacement character.
        out += kReplacement;
        continue;
      }
      if (needed_ != 0) pending_.assign(1, static_cast<char>(byte));
      continue;
    }
    // The failing byte is tried again as a lead, so E2 41 gives U+FFFD and then "A".
    if (byte < lower_ || byte > upper_) {
      // The sequence is broken; this byte starts over (it is not consumed).
      pending_.clear();
      needed_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      out += kReplacement;
      continue;
    }
    ++i;
    // Only the second byte has a narrowed range; every later one may be 80–BF.
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_ += static_cast<char>(byte);
    if (--needed_ == 0) {
      out += pending_;
      pending_.clear();
    }
  }
  return out;
}

bool cut_at_stop_text(std::string& answer) {
  const std::size_t at = answer.find(kStopText);
  if (at == std::string::npos) return false;
  answer.resize(at);
  return true;
}

std::optional<std::string> finish_answer(std::string_view answer) {
  std::size_t begin = 0;
  while (begin < answer.size()) {
    const Char c = char_at(answer, begin);
    if (!is_white_space(c.code)) break;
    begin += c.length;
  }
  std::size_t end = answer.size();
  while (end > begin) {
    const std::size_t start = char_start_before(answer, end);
    if (!is_white_space(char_at(answer, start).code)) break;
    end = start;
  }
  // Empty or all-white-space text gives nullopt.
  if (begin == end) return std::nullopt;
  return std::string(answer.substr(begin, end - begin));
}

}  // namespace hq::ai
