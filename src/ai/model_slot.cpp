/*
 * Loads a llama.cpp model once into a slot and runs one generation per explanation. The prompt is
 * tokenised and decoded in one batch; then one token at a time is sampled, turned into text and
 * decoded, until end of generation, the stop text or the step limit. BackendUse counts the slots
 * holding a model, so the library's back end is initialised for the first and freed with the last.
 * Failures come back as an ExplainOutcome with a stage and a message. Where the library signals
 * only a null or a code, the message is its first logged error.
 */
#include "ai/model_slot.hpp"

#include "ai/answer_text.hpp"
#include "ai/library_log.hpp"
#include "ai/prompt.hpp"
#include "ai/prompt_tokens.hpp"
#include "core/result.hpp"

#include <fmt/format.h>
#include <ggml-backend.h>
#include <llama.h>

#include <exception>
#include <utility>
#include <vector>

namespace hq::ai {
namespace {

// llama.cpp's process-wide back end, initialised while any slot holds a model.
class BackendUse {
 public:
  static core::Status acquire() {
    std::lock_guard lock(mutex());
    // Only the first user initialises the back end. When no device is found it is freed again and
    // the count stays at 0, so the next acquire tries afresh.
    if (users() == 0) {
      llama_backend_init();
      if (ggml_backend_dev_count() == 0) {
        llama_backend_free();
        return core::Error{"llama.cpp backend init failed: no compute device is available"};
      }
    }
    ++users();
    return core::success();
  }

  static void release() {
    std::lock_guard lock(mutex());
    // The check keeps an unmatched release from driving the count below zero or freeing the back
    // end twice.
    if (users() > 0 && --users() == 0) llama_backend_free();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static int& users() {
    static int count = 0;
    return count;
  }
};

struct ContextDeleter {
  void operator()(llama_context* context) const noexcept { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const noexcept { llama_sampler_free(sampler); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// A token batch for one sequence (id 0).
class Batch {
 public:
  explicit Batch(int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() noexcept { batch_.n_tokens = 0; }
  int32_t size() const noexcept { return batch_.n_tokens; }
  const llama_batch& get() const noexcept { return batch_; }

  // Refuses rather than writing past the arrays that llama_batch_init sized to the capacity. Only
  // entries flagged as output get logits, and sampling reads those.
  core::Status add(llama_token token, llama_pos pos, bool output) {
    if (batch_.n_tokens >= capacity_) {
      return core::Error{fmt::format("insufficient space in the token batch of {} tokens", capacity_)};
    }
    const auto i = static_cast<std::size_t>(batch_.n_tokens);
    batch_.token[i] = token;
    batch_.pos[i] = pos;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = output ? 1 : 0;
    ++batch_.n_tokens;
    return core::success();
  }

 private:
  llama_batch batch_;
  int32_t capacity_;
};

core::Status decode(llama_context* context, const Batch& batch) {
  // Cleared first so that error_or reports only what this decode logged.
  library_log::reset_error();
  const int32_t code = llama_decode(context, batch.get());
  if (code == 0) return core::success();
  std::string reason;
  switch (code) {
    // Codes 1 and 2 get fixed wording; for -1 and any other code the library's own logged error is
    // preferred.
    case 1: reason = fmt::format("no room left in the {}-token context", kContextTokens); break;
    case 2: reason = "decoding was aborted"; break;
    case -1: reason = library_log::error_or("the token batch is invalid"); break;
    default: reason = library_log::error_or(fmt::format("error code {}", code)); break;
  }
  return core::Error{"llama decode failed: " + reason};
}

core::Result<std::string> token_text(const llama_vocab* vocab, llama_token token) {
  // Special tokens are rendered as their text, leading spaces are kept.
  std::string piece(32, '\0');
  int32_t length = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  if (length < 0) {
    piece.resize(static_cast<std::size_t>(-length));
    length = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  }
  if (length < 0) return core::Error{fmt::format("failed to decode token: token {} has no text", token)};
  piece.resize(static_cast<std::size_t>(length));
  return piece;
}

ExplainOutcome analysis_failure(ExplainOutcome outcome, std::string err) {
  // A failure never carries partial answer text; sampled_tokens is kept.
  outcome.answer.reset();
  outcome.failure = ExplainFailure{ExplainFailure::Stage::analysis, std::move(err)};
  return outcome;
}

ExplainOutcome generate(llama_model* model, const std::vector<PromptSegment>& segments, int threads) {
  ExplainOutcome outcome;
  const llama_vocab* vocab = llama_model_get_vocab(model);

  library_log::reset_error();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = kContextTokens;
  // A zero or negative count leaves the context's default thread settings.
  if (threads > 0) {
    params.n_threads = threads;
    params.n_threads_batch = threads;
  }
  ContextPtr context(llama_init_from_model(model, params));
  if (!context) {
    return analysis_failure(std::move(outcome),
                            "failed to create llama context: " + library_log::error_or("no context was made"));
  }

  auto tokens = tokenize_prompt(vocab, segments);
  if (!tokens) return analysis_failure(std::move(outcome), "failed to tokenize prompt: " + tokens.error().message);
  // An empty prompt is refused, since the first sample reads the batch's last entry, which needs
  // at least one token.
  if (tokens->empty()) return analysis_failure(std::move(outcome), "empty prompt");

  // The whole prompt has to fit in one batch of kBatchTokens; a longer one fails in add() before
  // any decode.
  Batch batch(kBatchTokens);
  const auto prompt_size = static_cast<llama_pos>(tokens->size());
  for (llama_pos i = 0; i < prompt_size; ++i) {
    // Only the last prompt token asks for logits, which is where the first sample reads.
    auto added = batch.add((*tokens)[static_cast<std::size_t>(i)], i, i == prompt_size - 1);
    if (!added) return analysis_failure(std::move(outcome), added.error().message);
  }
  if (auto decoded = decode(context.get(), batch); !decoded) {
    return analysis_failure(std::move(outcome), decoded.error().message);
  }

  SamplerPtr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(kSamplerSeed));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  Utf8StreamDecoder utf8;
  std::string answer;
  // Inclusive bounds: a 100-token prompt lets p run from 100 to 320, so at most 221 tokens are
  // sampled. The token sampled at step p is decoded at position p.
  for (llama_pos p = prompt_size; p <= prompt_size + kGenerationSteps; ++p) {
    // Samples at the batch's last position and lets the chain accept the token.
    const llama_token token = llama_sampler_sample(sampler.get(), context.get(), batch.size() - 1);
    ++outcome.sampled_tokens;
    // An end-of-generation token counts in sampled_tokens but adds no text.
    if (llama_vocab_is_eog(vocab, token)) break;

    auto piece = token_text(vocab, token);
    if (!piece) return analysis_failure(std::move(outcome), piece.error().message);
    // The decoder holds back bytes of a character split over tokens. Bytes still held when the
    // loop ends never reach the answer.
    answer += utf8.feed(*piece);
    // The whole answer is searched after every piece, so a stop text spread over several tokens is
    // found once its last piece arrives.
    if (cut_at_stop_text(answer)) break;

    // Each later batch holds just the new token at position p, flagged for output, so the next
    // sample reads entry 0.
    batch.clear();
    if (auto added = batch.add(token, p, true); !added) {
      return analysis_failure(std::move(outcome), added.error().message);
    }
    if (auto decoded = decode(context.get(), batch); !decoded) {
      return analysis_failure(std::move(outcome), decoded.error().message);
    }
  }
  // A blank answer becomes no answer without being a failure.
  outcome.answer = finish_answer(answer);
  return outcome;
}

}  // namespace

// Owns the model and one back-end use; the model is freed before that use is released.
struct ModelSlot::Loaded {
  llama_model* model = nullptr;

  explicit Loaded(llama_model* loaded) : model(loaded) {}
  ~Loaded() {
    llama_model_free(model);
    BackendUse::release();
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

ModelSlot::ModelSlot(int threads) : threads_(threads) {}
ModelSlot::~ModelSlot() = default;

bool ModelSlot::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_ != nullptr;
}

ExplainOutcome ModelSlot::explain(const std::filesystem::path& model_file, std::string_view excerpt,
                                  std::string_view cause) {
  // The lock spans loading and generation, so a second caller waits for the whole explanation.
  std::lock_guard lock(mutex_);
  // Called on every explanation; the call_once inside makes only the first call take effect.
  library_log::install();

  if (!loaded_) {
    auto load_failure = [](std::string err) {
      ExplainOutcome outcome;
      outcome.failure = ExplainFailure{ExplainFailure::Stage::load, std::move(err)};
      return outcome;
    };
    // A back-end failure leaves the slot empty, so the next explanation tries again.
    if (auto backend = BackendUse::acquire(); !backend) return load_failure(backend.error().message);
    try {
      library_log::reset_error();
      llama_model* model = llama_model_load_from_file(model_file.c_str(), llama_model_default_params());
      if (model == nullptr) {
        // The use acquired above is given back here, since no Loaded exists to release it.
        BackendUse::release();
        return load_failure("failed to load local AI model: " +
                            library_log::error_or("the file is not a model that llama.cpp can load"));
      }
      loaded_ = std::make_unique<Loaded>(model);  // owns the model and the back-end use from here on
    } catch (const std::exception& error) {
      BackendUse::release();
      return load_failure(std::string("failed to load local AI model: ") + error.what());
    }
  }

  try {
    // An exception during generation becomes an analysis failure; the loaded model stays in the
    // slot.
    return generate(loaded_->model, build_prompt(cause, excerpt), threads_);
  } catch (const std::exception& error) {
    return analysis_failure({}, error.what());
  }
}

}  // namespace hq::ai
