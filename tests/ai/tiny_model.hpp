#pragma once
// Writes tiny llama-architecture GGUF models for the tests: random weights,
// an SPM vocabulary with byte fallback and the ChatML turn markers, and a
// little over a million bytes so that the file counts as downloaded.
//
// Random weights write gibberish. To make a test's path predictable, a model
// can be given successor rules: after the token whose text is `from`, the
// model always writes `to` (a spike in the embedding of `from` that only the
// output row of `to` reads). Tokens without a rule are followed by gibberish.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hq::ai::testing {

struct TinyModel {
  std::vector<std::pair<std::string, std::string>> successors;
  std::uint32_t seed = 7;
};

// The vocabulary's token texts, in id order (SPM form: "▁" for a space,
// "<0x0A>" for a byte).
const std::vector<std::string>& tiny_vocabulary();

// The id of a token text of tiny_vocabulary().
std::int32_t tiny_token(const std::string& text);

// Writes the model; throws std::runtime_error when it cannot.
void write_tiny_model(const std::filesystem::path& file, const TinyModel& model = {});

}  // namespace hq::ai::testing
