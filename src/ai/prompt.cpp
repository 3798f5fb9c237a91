/*
 * Builds a three-part ChatML prompt. The fixed system turn and the opened assistant turn are
 * marked for special-token parsing. Between them is the user text, made from the heuristic cause
 * and a character-limited excerpt. leading_chars counts UTF-8 lead bytes, so the cut never splits
 * a character.
 */
#include "ai/prompt.hpp"

namespace hq::ai {
namespace {

constexpr std::string_view kSystemTurn =
    "<|im_start|>system\n"
    "You are a Minecraft server administrator's assistant. A server just crashed. Given a log excerpt, "
    "answer in exactly three short lines, plain language, no code blocks: "
    "\"Cause: \u2026\", \"Likely mod/plugin: \u2026 (or 'none identified')\", \"Try this: \u2026\".<|im_end|>\n"
    "<|im_start|>user\n";
constexpr std::string_view kCauseIntro = "A quick heuristic scan already guessed: ";
constexpr std::string_view kExcerptIntro = "\n\nLog excerpt:\n";
constexpr std::string_view kAssistantTurn = "<|im_end|>\n<|im_start|>assistant\n";

constexpr bool is_continuation(char byte) noexcept {
  // Continuation bytes have the bit pattern 10xxxxxx; every other byte starts a character.
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

}  // namespace

std::string_view leading_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Stops at the lead byte of character count + 1. With count 2 on "aé b", "a" is byte 0, "é"
    // bytes 1–2 and the space byte 3, so the first 3 bytes are returned.
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::vector<PromptSegment> build_prompt(std::string_view cause, std::string_view excerpt) {
  std::string user;
  const std::string_view cut = leading_chars(excerpt, kExcerptPromptChars);
  user.reserve(kCauseIntro.size() + cause.size() + kExcerptIntro.size() + cut.size());
  user.append(kCauseIntro).append(cause).append(kExcerptIntro).append(cut);

  std::vector<PromptSegment> segments;
  segments.push_back({std::string(kSystemTurn), true});
  // The user segment is not parsed for special tokens, so marker text in chat lines or the cause
  // is tokenised as plain text.
  segments.push_back({std::move(user), false});
  segments.push_back({std::string(kAssistantTurn), true});
  return segments;
}

std::string prompt_text(const std::vector<PromptSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) text += segment.text;
  return text;
}

}  // namespace hq::ai
