#pragma once
// A loaded on-device model and the generation of one crash explanation.
//
// A slot is empty until its first explanation loads the model; from then on it
// keeps the model and never loads again, also when the file changes. A failed
// load leaves it empty, so the next explanation tries again. The slot's lock
// is held for a whole explanation, so explanations run one after the other.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hq::ai {

// Positions generated after the prompt: p runs from n to n + kGenerationSteps,
// inclusive, so at most kGenerationSteps + 1 tokens.
inline constexpr int kGenerationSteps = 220;
inline constexpr int kContextTokens = 2048;
inline constexpr int kBatchTokens = 2048;
inline constexpr unsigned kSamplerSeed = 1234;

struct ExplainFailure {
  enum class Stage {
    load,      // back-end initialisation or model load
    analysis,  // context, tokens, batch, decoding or token text
  };
  Stage stage = Stage::analysis;
  std::string err;  // "failed to load local AI model: ...", "llama decode failed: ...", ...
};

struct ExplainOutcome {
  std::optional<std::string> answer;  // nothing on failure or for a blank answer
  std::optional<ExplainFailure> failure;
  int sampled_tokens = 0;  // tokens the sampler chose, the end-of-generation one included
};

class ModelSlot {
 public:
  // `threads`: CPU threads of each decode; 0 keeps the library's default.
  explicit ModelSlot(int threads = 0);
  ~ModelSlot();
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // Loads the model from `model_file` when the slot is empty, then asks it to
  // explain the crash. Blocking; never throws.
  ExplainOutcome explain(const std::filesystem::path& model_file, std::string_view excerpt, std::string_view cause);

  bool loaded() const;

 private:
  struct Loaded;
  int threads_;
  mutable std::mutex mutex_;
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace hq::ai
