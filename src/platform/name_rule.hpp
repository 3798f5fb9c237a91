#pragma once
// The one rule for names that come from outside (uploaded files, renames,
// world and backup archive entries, Modrinth file names): a name is refused
// when it could not be shown as it is, or when it has the form the program
// keeps for its own working files.
//
// Refused: control characters (U+0000-U+001F, U+007F, U+0080-U+009F), bytes
// that are not UTF-8, direction overrides and invisible formatting
// (U+202A-U+202E, U+2066-U+2069, U+200B, U+FEFF), and the reserved form
// (core/reserved_names.hpp). U+200C-U+200F stay allowed: Persian and Indic
// names, emoji sequences and right-to-left text need them.

#include <array>
#include <string>
#include <string_view>

namespace hq::platform {

enum class NameFault { none, control_character, not_utf8, invisible_character, reserved };

// Every fault, in the order name_fault looks for them.
inline constexpr std::array<NameFault, 4> kNameFaults = {NameFault::control_character, NameFault::not_utf8,
                                                         NameFault::invisible_character, NameFault::reserved};

// What is wrong with one name (a single path component), or none: the first
// of kNameFaults it has.
NameFault name_fault(std::string_view name) noexcept;

// Whether the name has that fault (a name may have several); false for none.
bool has_fault(std::string_view name, NameFault fault) noexcept;

// The fault as the end of a sentence about the name: "holds control
// characters", "is not valid UTF-8", "holds invisible or direction-changing
// characters", "has the form Hollowquill keeps for its own working files".
std::string_view describe(NameFault fault) noexcept;

// The name as a sentence can show it: each control character and each byte
// that is not UTF-8 as "\xNN" (a C1 control by its code, "\x9B"), each
// invisible or direction-changing character as "\uNNNN"; the rest as it is.
std::string shown_name(std::string_view name);

}  // namespace hq::platform
