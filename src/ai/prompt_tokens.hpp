#pragma once
// Tokenising the crash prompt with the model's vocabulary.

#include "ai/prompt.hpp"
#include "core/result.hpp"

#include <llama.h>

#include <vector>

namespace hq::ai {

// Tokenises the segments in order and joins their tokens. Only segments marked
// parse_special may yield control tokens such as the turn markers; the model's
// own leading special tokens (BOS) are added once, before the first segment.
core::Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab,
                                                       const std::vector<PromptSegment>& segments);

}  // namespace hq::ai
