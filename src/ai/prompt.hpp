#pragma once
// The chat prompt that asks the model to explain a crash, in the ChatML turn
// form. The program writes the turn markers itself; the heuristic cause and
// the log excerpt come from the game server (players' chat is in the log), so
// they are kept in a segment whose text is never read as special tokens: chat
// text cannot close the user turn and open a new one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hq::ai {

// How many characters (not bytes) of the log excerpt reach the prompt.
inline constexpr std::size_t kExcerptPromptChars = 2500;

struct PromptSegment {
  std::string text;
  // True only for the program's own template text: its "<|im_start|>" and
  // "<|im_end|>" are tokenised as the model's turn markers.
  bool parse_special = false;

  friend bool operator==(const PromptSegment&, const PromptSegment&) = default;
};

// The first `count` UTF-8 characters of `text` (all of it when shorter).
std::string_view leading_chars(std::string_view text, std::size_t count) noexcept;

// The prompt for one crash: the system turn, the user turn with the heuristic
// cause and the first kExcerptPromptChars characters of the excerpt, and the
// opened assistant turn. Concatenated, the segments form the prompt text.
std::vector<PromptSegment> build_prompt(std::string_view cause, std::string_view excerpt);

// The segments joined into one text.
std::string prompt_text(const std::vector<PromptSegment>& segments);

}  // namespace hq::ai
