/*
 * Tokenises each prompt segment on its own with llama_tokenize and appends the tokens in order, so
 * parse_special applies per segment. Leading special tokens are asked for only with the first
 * segment. The first segment that fails stops the whole prompt with its error.
 */
#include "ai/prompt_tokens.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstddef>
#include <limits>

namespace hq::ai {
namespace {

core::Status append_tokens(const llama_vocab* vocab, std::string_view text, bool add_special, bool parse_special,
                           std::vector<llama_token>& out) {
  // llama_tokenize takes the text length as an int32_t, so a longer text is refused before the
  // cast.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return core::Error{"the prompt is too long"};
  }
  const auto length = static_cast<int32_t>(text.size());
  // Most texts need fewer tokens than bytes; the call tells when it needs more.
  std::vector<llama_token> tokens(text.size() + 8);
  int32_t count = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()),
                                 add_special, parse_special);
  // A negative count is the room needed. INT32_MIN is left out because it signals overflow and
  // cannot be negated in an int32_t.
  if (count < 0 && count != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()),
                           add_special, parse_special);
  }
  if (count == INT32_MIN) return core::Error{"the prompt has too many tokens"};
  // A second negative count means the resized buffer was still too small.
  if (count < 0) return core::Error{fmt::format("the tokenizer asked for room for {} tokens", -count)};
  // Only the first count entries are copied; the rest of the buffer is unused room.
  out.insert(out.end(), tokens.begin(), tokens.begin() + count);
  return core::success();
}

}  // namespace

core::Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab,
                                                       const std::vector<PromptSegment>& segments) {
  std::vector<llama_token> tokens;
  bool first = true;
  for (const auto& segment : segments) {
    // `first` is true only for the first segment, so BOS and similar tokens are added just once at
    // the start.
    if (auto status = append_tokens(vocab, segment.text, first, segment.parse_special, tokens); !status) {
      return std::move(status).error();
    }
    first = false;
  }
  return tokens;
}

}  // namespace hq::ai
