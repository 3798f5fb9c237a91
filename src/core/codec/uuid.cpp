/*
 * Turns UUIDs into text and back, draws random ones, and hashes them for unordered containers.
 * Uuid::parse chooses the accepted form by length alone: 32 bare digits, 36 hyphenated, 38 braced,
 * or 45 behind the urn prefix. It hands the digit part to parse_digits, and only when that fails
 * does reason_for scan the text again to name the first fault it finds. to_string always writes
 * the 36-character lower-case hyphenated form, so parsing its output gives back the same bytes.
 */
#include "core/codec/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace hq::codec {
namespace {

// Gives the value of one hexadecimal digit in either case; -1 marks any other character, which
// both parse_digits and reason_for treat as invalid.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These are where each of the five hyphenated groups starts and how many digits it holds; a hyphen
// is expected one place before each later start, at 8, 13, 18 and 23.
constexpr std::array<std::size_t, 5> kGroupStarts{0, 9, 14, 19, 24};
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

// Reads 32 digits, skipping the hyphens at the four group boundaries when the
// text is hyphenated. Returns false when the text does not have that shape.
bool parse_digits(std::string_view s, bool hyphenated, std::array<std::uint8_t, 16>& out) {
  // k counts the digits read, so byte k/2 gets the high nibble on even k and the low nibble on odd
  // k: "a7" gives 0xa0, then 0xa7.
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return false;
    if (k % 2 == 0) out[k / 2] = static_cast<std::uint8_t>(v << 4);
    else out[k / 2] = static_cast<std::uint8_t>(out[k / 2] | v);
    ++k;
  }
  return k == 32;
}

bool valid_utf8_char_start(unsigned char c) { return c < 0x80 || (c & 0xC0) == 0xC0; }

// Says what is wrong with a text that did not parse.
std::string reason_for(std::string_view input) {
  std::string_view inner = input;
  std::size_t offset = 0;
  bool bare = true;
  // The wrapper is peeled off first and offset keeps its width, so reported positions stay 1-based
  // within the whole input: in "{x...}" the x is at 2.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    inner = input.substr(1, input.size() - 2);
    offset = 1;
    bare = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    inner = input.substr(9);
    offset = 9;
    bare = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto c = static_cast<unsigned char>(inner[i]);
    // A non-ASCII byte starts the quoted character, and the continuation bytes after it are taken
    // along, so the message never splits a UTF-8 sequence.
    if (c >= 0x80) {
      // The whole character, however many bytes it takes.
      std::size_t len = 1;
      while (i + len < inner.size() && !valid_utf8_char_start(static_cast<unsigned char>(inner[i + len]))) ++len;
      return fmt::format("invalid character: found `{}` at {}", inner.substr(i, len), i + offset + 1);
    }
    if (c == '-') {
      // Only the first four hyphen positions are kept; further hyphens still add to the group
      // count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return fmt::format("invalid character: found `{}` at {}", static_cast<char>(c), i + offset + 1);
    }
  }
  // A bare text with no hyphens can only be wrong in length: "abc" gives "invalid length: found
  // 3".
  if (hyphens == 0 && bare) return fmt::format("invalid length: found {}", input.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  for (std::size_t g = 0; g < 4; ++g) {
    // Each hyphen must sit one place before the next group start. A group's found length is its
    // distance from the previous hyphen, so hyphens at 8 and 12 give group 1 a length of 3.
    if (bounds[g] != kGroupStarts[g + 1] - 1)
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g],
                         bounds[g] - (g == 0 ? 0 : bounds[g - 1] + 1));
  }
  // All four hyphens are in place here, so only the last group can be off: a 35-character text
  // gives 35 - 23 - 1 = 11.
  return fmt::format("invalid group length in group 4: expected 12, found {}", inner.size() - bounds[3] - 1);
}

}  // namespace

Uuid Uuid::random() {
  // One generator per thread, so threads never share its state.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(id.begin(), id.end(), bytes.begin());
  return Uuid(bytes);
}

core::Result<Uuid> Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  bool ok = false;
  // Any other length leaves ok false and goes straight to reason_for.
  if (text.size() == 32) {
    ok = parse_digits(text, false, bytes);
  } else if (text.size() == 36) {
    ok = parse_digits(text, true, bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_digits(text.substr(1, 36), true, bytes);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = parse_digits(text.substr(9), true, bytes);
  }
  if (ok) return Uuid(bytes);
  return core::Error("UUID parsing failed: " + reason_for(text));
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

}  // namespace hq::codec

std::size_t std::hash<hq::codec::Uuid>::operator()(const hq::codec::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // The 16 bytes are read as two 64-bit words in host byte order; only the second is multiplied
  // before the xor, so the halves are not combined symmetrically.
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}
