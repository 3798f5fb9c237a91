/*
 * Checks names that come from outside against the rule in name_rule.hpp and renders them for
 * messages. name_fault tries each fault of kNameFaults in turn through has_fault, and describe
 * turns the fault into the end of a sentence. shown_name walks the name one UTF-8 sequence at a
 * time and escapes whatever would not show as it is, reusing kInvisible and is_valid_utf8 so that
 * it escapes what has_fault refuses.
 */
#include "platform/name_rule.hpp"

#include "core/reserved_names.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <array>

namespace hq::platform {
namespace {

// The UTF-8 forms of the characters that change how a name is shown without
// showing themselves.
constexpr std::array<std::string_view, 11> kInvisible = {
    "\xE2\x80\x8B",                                                                    // U+200B
    "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",  // U+202A-U+202E
    "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",                  // U+2066-U+2069
    "\xEF\xBB\xBF",                                                                    // U+FEFF
};

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t lead_length(unsigned char lead) noexcept {
  // Lead bytes 0xC0 and 0xC1 give 0 because they could only start overlong forms, and 0xF5 and
  // above because they would lie beyond U+10FFFF.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  // Emits the hex digits from the highest down, for example 0x1A with two digits gives "1A".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

NameFault name_fault(std::string_view name) noexcept {
  // The first match in kNameFaults order wins, so a name with both a control character and the
  // reserved form reports control_character.
  for (const auto fault : kNameFaults) {
    if (has_fault(name, fault)) return fault;
  }
  return NameFault::none;
}

bool has_fault(std::string_view name, NameFault fault) noexcept {
  switch (fault) {
    case NameFault::control_character:
      return has_control_character(name);
    case NameFault::not_utf8:
      return !is_valid_utf8(name);
    case NameFault::invisible_character:
      // A plain byte search is enough: in valid UTF-8 a match cannot begin inside another
      // character, because continuation bytes never equal a lead byte.
      return std::any_of(kInvisible.begin(), kInvisible.end(),
                         [name](std::string_view form) { return name.find(form) != std::string_view::npos; });
    case NameFault::reserved:
      return core::reserved::is_reserved(name);
    case NameFault::none:
      break;
  }
  return false;
}

std::string_view describe(NameFault fault) noexcept {
  switch (fault) {
    case NameFault::control_character:
      return "holds control characters";
    case NameFault::not_utf8:
      return "is not valid UTF-8";
    case NameFault::invisible_character:
      return "holds invisible or direction-changing characters";
    case NameFault::reserved:
      return "has the form Hollowquill keeps for its own working files";
    case NameFault::none:
      break;
  }
  return {};
}

std::string shown_name(std::string_view name) {
  std::string out;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto lead = static_cast<unsigned char>(name[at]);
    // C0 controls and DEL are checked first because lead_length counts them as ordinary one-byte
    // sequences.
    if (lead < 0x20 || lead == 0x7F) {
      append_hex(out, "\\x", lead, 2);
      ++at;
      continue;
    }
    const std::size_t length = lead_length(lead);
    const std::string_view sequence = name.substr(at, length);
    // Only the lead byte is escaped and scanning goes on at the next byte, so each bad byte of a
    // truncated or malformed sequence gets its own "\xNN".
    if (length == 0 || sequence.size() < length || !is_valid_utf8(sequence)) {
      append_hex(out, "\\x", lead, 2);
      ++at;
      continue;
    }
    const auto second = length > 1 ? static_cast<unsigned char>(sequence[1]) : 0u;
    // C2 80 to C2 9F encode U+0080 to U+009F, and the second byte equals the code point.
    if (lead == 0xC2 && second <= 0x9F) {
      append_hex(out, "\\x", second, 2);  // a C1 control character
    } else if (std::find(kInvisible.begin(), kInvisible.end(), sequence) != kInvisible.end()) {
      // Every kInvisible form is three bytes long: the code point is 4 bits from the lead and 6
      // from each continuation byte.
      const unsigned code = ((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
      append_hex(out, "\\u", code, 4);
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

}  // namespace hq::platform
