#pragma once
// UTF-8 checks and lossy decoding of bytes read from other programs.

#include <string>
#include <string_view>

namespace hq::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as valid UTF-8: each maximal invalid subsequence becomes U+FFFD,
// as browsers decode (so "\xE2\x82" followed by "A" gives one U+FFFD and "A").
std::string utf8_lossy(std::string_view bytes);

}  // namespace hq::platform
