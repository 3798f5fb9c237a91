#pragma once
// UTF-8 checks and lossy decoding of bytes read from other programs.

#include <string>
#include <string_view>

namespace hq::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of `bytes` without a character that a cut left incomplete at
// its end (the first one to three bytes of a well-formed sequence); the whole
// length when the end is not such a piece.
std::size_t without_cut_character(std::string_view bytes) noexcept;

// The bytes as valid UTF-8: each maximal invalid subsequence becomes U+FFFD,
// as browsers decode (so "\xE2\x82" followed by "A" gives one U+FFFD and "A").
std::string utf8_lossy(std::string_view bytes);

// Whether the text holds a control character: U+0000 to U+001F, U+007F, or
// U+0080 to U+009F (written 0xC2 0x80 to 0xC2 0x9F).
bool has_control_character(std::string_view text) noexcept;

// True for the characters Unicode counts as white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c) noexcept;

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace hq::platform
