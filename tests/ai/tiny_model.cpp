/*
 * Builds a small llama-architecture GGUF file for tests. A fixed vocabulary is made once: control
 * tokens, one token per byte value, a few word pieces and printable ASCII. write_tiny_model sizes
 * one ggml context for every tensor, records the shape and tokenizer arrays as GGUF keys, and
 * fills weights with seeded noise, or with ones for norm weights. Each successor rule then gets
 * its own embedding dimension, spiked in the source token's embedding row and read only by the
 * target's output row. The file is written to a .part path and renamed into place.
 */
#include "ai/tiny_model.hpp"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

namespace hq::ai::testing {
namespace {

// 128-wide embeddings in 4 heads; kEmbd also caps the successor rules, which take one embedding
// dimension each.
constexpr std::int64_t kEmbd = 128;
constexpr std::int64_t kFeedForward = 128;
constexpr std::int64_t kHeads = 4;
constexpr std::uint32_t kLayers = 2;
constexpr std::uint32_t kContext = 2048;
// Weights are standard normal samples times 0.02, so a rule's spike of 8 sits far above every
// noise weight.
constexpr float kNoise = 0.02F;
constexpr float kSpike = 8.0F;

// llama.cpp token types.
constexpr std::int32_t kNormal = 1;
constexpr std::int32_t kUnknown = 2;
constexpr std::int32_t kControl = 3;
constexpr std::int32_t kByte = 6;

// Parallel arrays indexed by token id; add pushes to all three together, so they keep the same
// length.
struct Vocabulary {
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
};

// Built once by a function-local static, so every caller and every written file sees the same ids.
const Vocabulary& vocabulary() {
  static const Vocabulary vocab = [] {
    Vocabulary v;
    auto add = [&v](std::string text, std::int32_t type) {
      // A repeated text is skipped, so a second add of it leaves every id unchanged.
      if (std::find(v.texts.begin(), v.texts.end(), text) != v.texts.end()) return;  // texts must be unique
      v.scores.push_back(type == kNormal ? -static_cast<float>(v.texts.size()) : 0.0F);
      v.texts.push_back(std::move(text));
      v.types.push_back(type);
    };
    // Ids 0, 1 and 2 are written below as the unknown, BOS and EOS ids, so this order must stay.
    add("<unk>", kUnknown);
    add("<s>", kControl);
    add("</s>", kControl);
    add("<|im_start|>", kControl);
    add("<|im_end|>", kControl);
    // Byte tokens <0x00> to <0xFF> take ids 5 to 260 and cover any byte that no other piece
    // matches.
    for (int byte = 0; byte < 256; ++byte) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", byte);
      add(name, kByte);
    }
    // "<|", "im_end" and "|>" give the end marker's text a spelling in normal tokens, apart from
    // the control token "<|im_end|>".
    for (const char* word : {"\u2581", "Cause", "\u2581caf", "<|", "im_end", "|>", "\u2581extra", "\u2581again",
                             "system", "user", "assistant", "\u2581the", "\u2581server", "er", "in", "on"}) {
      add(word, kNormal);
    }
    // Single printable ASCII characters from '!' to '~'; the vocabulary ends with 371 tokens.
    for (char c = '!'; c <= '~'; ++c) add(std::string(1, c), kNormal);
    return v;
  }();
  return vocab;
}

// Deleters, so both contexts are freed on every exit, the throws below included.
struct GgmlContextDeleter {
  void operator()(ggml_context* context) const noexcept { ggml_free(context); }
};
struct GgufDeleter {
  void operator()(gguf_context* context) const noexcept { gguf_free(context); }
};

}  // namespace

const std::vector<std::string>& tiny_vocabulary() { return vocabulary().texts; }

// Linear search whose index is the token id; throws for any text not in the vocabulary, such as a
// rule naming an unknown piece.
std::int32_t tiny_token(const std::string& text) {
  const auto& texts = vocabulary().texts;
  const auto it = std::find(texts.begin(), texts.end(), text);
  if (it == texts.end()) throw std::runtime_error("no token '" + text + "' in the tiny vocabulary");
  return static_cast<std::int32_t>(it - texts.begin());
}

void write_tiny_model(const std::filesystem::path& file, const TinyModel& model) {
  const Vocabulary& vocab = vocabulary();
  const auto n_vocab = static_cast<std::int64_t>(vocab.texts.size());
  // Each rule uses one embedding dimension, so more than 128 rules cannot fit.
  if (static_cast<std::int64_t>(model.successors.size()) > kEmbd) throw std::runtime_error("too many successor rules");

  // Three global tensors plus nine per layer: 21 with two layers.
  const std::size_t tensor_count = 3 + 9 * kLayers;
  // With 371 tokens: 2·371·128 = 94976 for embedding and output, 128 for the output norm, and
  // 114944 per layer (4·128² attention, 3·128² feed-forward, 2·128 norms), 324992 floats in all,
  // about 1.3 MB.
  const std::size_t floats = static_cast<std::size_t>(2 * n_vocab * kEmbd + kEmbd +
                                                      kLayers * (4 * kEmbd * kEmbd + 3 * kEmbd * kFeedForward + 2 * kEmbd));
  // Tensor data, per-tensor bookkeeping and 1 MiB of headroom; with no_alloc false, each tensor's
  // data lives inside this context.
  ggml_init_params params{floats * sizeof(float) + tensor_count * ggml_tensor_overhead() + (1 << 20), nullptr, false};
  std::unique_ptr<ggml_context, GgmlContextDeleter> tensors(ggml_init(params));
  std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_empty());
  if (!tensors || !gguf) throw std::runtime_error("ggml could not make a context");

  gguf_set_val_str(gguf.get(), "general.architecture", "llama");
  gguf_set_val_str(gguf.get(), "general.name", "tiny test model");
  gguf_set_val_u32(gguf.get(), "llama.context_length", kContext);
  gguf_set_val_u32(gguf.get(), "llama.embedding_length", static_cast<std::uint32_t>(kEmbd));
  gguf_set_val_u32(gguf.get(), "llama.block_count", kLayers);
  gguf_set_val_u32(gguf.get(), "llama.feed_forward_length", static_cast<std::uint32_t>(kFeedForward));
  gguf_set_val_u32(gguf.get(), "llama.attention.head_count", static_cast<std::uint32_t>(kHeads));
  gguf_set_val_u32(gguf.get(), "llama.attention.head_count_kv", static_cast<std::uint32_t>(kHeads));
  gguf_set_val_f32(gguf.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5F);
  // Rope covers the whole head: 128 / 4 = 32 dimensions.
  gguf_set_val_u32(gguf.get(), "llama.rope.dimension_count", static_cast<std::uint32_t>(kEmbd / kHeads));

  // Pointers into the static vocabulary's strings, which outlive the gguf context.
  std::vector<const char*> texts;
  for (const auto& text : vocab.texts) texts.push_back(text.c_str());
  gguf_set_val_str(gguf.get(), "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(gguf.get(), "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(gguf.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(gguf.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  // These ids match the first three adds in vocabulary().
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_bool(gguf.get(), "tokenizer.ggml.add_bos_token", true);
  // Without a space prefix, tokenising the prompt in segments gives the same
  // tokens as tokenising it whole (as with the real model's BPE vocabulary).
  gguf_set_val_bool(gguf.get(), "tokenizer.ggml.add_space_prefix", false);

  // Seeded generator, so one seed gives the same weights on every run with the same standard
  // library.
  std::mt19937 random(model.seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  // Makes a 1-D tensor when ne1 is 0, else 2-D, fills it with ones or noise, registers it with the
  // gguf context and returns its data for later edits.
  auto add = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1, bool ones) {
    ggml_tensor* tensor = ne1 == 0 ? ggml_new_tensor_1d(tensors.get(), GGML_TYPE_F32, ne0)
                                   : ggml_new_tensor_2d(tensors.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(tensor, name.c_str());
    auto* data = static_cast<float*>(tensor->data);
    const auto count = static_cast<std::size_t>(ggml_nelements(tensor));
    for (std::size_t i = 0; i < count; ++i) data[i] = ones ? 1.0F : normal(random) * kNoise;
    gguf_add_tensor(gguf.get(), tensor);
    return data;
  };

  // ggml's first dimension is the input: rows of token_embd and output are tokens.
  float* embedding = add("token_embd.weight", kEmbd, n_vocab, false);
  add("output_norm.weight", kEmbd, 0, true);
  float* output = add("output.weight", kEmbd, n_vocab, false);
  for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
    const std::string block = "blk." + std::to_string(layer) + ".";
    add(block + "attn_norm.weight", kEmbd, 0, true);
    add(block + "attn_q.weight", kEmbd, kEmbd, false);
    add(block + "attn_k.weight", kEmbd, kEmbd, false);
    add(block + "attn_v.weight", kEmbd, kEmbd, false);
    add(block + "attn_output.weight", kEmbd, kEmbd, false);
    add(block + "ffn_norm.weight", kEmbd, 0, true);
    add(block + "ffn_gate.weight", kEmbd, kFeedForward, false);
    add(block + "ffn_up.weight", kEmbd, kFeedForward, false);
    // ffn_down maps the feed-forward width back to the embedding width, so its two sizes are
    // swapped.
    add(block + "ffn_down.weight", kFeedForward, kEmbd, false);
  }

  // Each rule takes the next dimension: the source's embedding row gets kSpike there and the
  // target's output row 1 there, so only the target's logit reads it; the first rule writes
  // element source·128 + 0.
  std::set<std::int32_t> sources;
  std::size_t dim = 0;
  for (const auto& [from, to] : model.successors) {
    const std::int32_t source = tiny_token(from);
    // Two rules for one source would spike two dimensions and two targets, so the second is
    // rejected.
    if (!sources.insert(source).second) throw std::runtime_error("two successor rules for '" + from + "'");
    const auto target = static_cast<std::size_t>(tiny_token(to));
    embedding[static_cast<std::size_t>(source) * kEmbd + dim] = kSpike;
    output[target * kEmbd + dim] = 1.0F;
    ++dim;
  }

  // Written beside and renamed over, so that a model still mapped from an
  // earlier file at this path keeps its pages.
  std::filesystem::create_directories(file.parent_path());
  const std::string part = file.string() + ".part";
  if (!gguf_write_to_file(gguf.get(), part.c_str(), false)) {
    throw std::runtime_error("could not write " + part);
  }
  // rename replaces any file already at the path in one step.
  std::filesystem::rename(part, file);
}

}  // namespace hq::ai::testing
