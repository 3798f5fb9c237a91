#include "platform/name_rule.hpp"

#include "core/reserved_names.hpp"
#include "platform/utf8.hpp"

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

}  // namespace

NameFault name_fault(std::string_view name) noexcept {
  if (has_control_character(name)) return NameFault::control_character;
  if (!is_valid_utf8(name)) return NameFault::not_utf8;
  for (const auto form : kInvisible) {
    if (name.find(form) != std::string_view::npos) return NameFault::invisible_character;
  }
  if (core::reserved::is_reserved(name)) return NameFault::reserved;
  return NameFault::none;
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

}  // namespace hq::platform
