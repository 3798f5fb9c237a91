#pragma once
// Turning the model's token pieces into the answer text.

#include <optional>
#include <string>
#include <string_view>

namespace hq::ai {

// Where the model's turn ends when it writes the marker out as text.
inline constexpr std::string_view kStopText = "<|im_end|>";

// Decodes a stream of UTF-8 bytes that arrives in pieces. A character split
// over two pieces comes out whole once its last byte arrives; a malformed
// sequence becomes one U+FFFD per maximal invalid subpart (the WHATWG rule).
// Bytes of a character still incomplete are held back.
class Utf8StreamDecoder {
 public:
  // Returns the text that the new bytes complete.
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
  int needed_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

// Cuts `answer` just before the first stop text. Returns true when it did.
bool cut_at_stop_text(std::string& answer);

// The answer without white space at either end; nothing when that leaves it
// empty.
std::optional<std::string> finish_answer(std::string_view answer);

}  // namespace hq::ai
