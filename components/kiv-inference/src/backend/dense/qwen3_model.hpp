// The Qwen3 decoder on the tensor library, shared by the local chat models (dense qwen3 and
// qwen3moe files) and the local embedding model: token embedding, per block attention with
// query/key head norms, split-halves rotary positions in 32-bit floats, grouped key/value heads
// and a growing key/value cache; a gated MLP or a sparse mixture of experts (the experts stay
// quantized as stored: only the chosen ones are multiplied); a final norm and, for chat models,
// the output head applied to the last position.
//
// A pass of several tokens builds its graph for exactly the cached positions. A single-token
// step reuses one graph (and its memory) while the cache stays in place: it attends over a
// window of the cache rounded up to a multiple of 256 positions, those past the sequence masked
// out, and takes the token, its position and the cache rows it writes as inputs.
//
// Loading reads the hyper-parameters under the kind's prefix and checks every tensor's shape and
// type before the model exists, so a forward never meets a shape the kernels would abort on.
// The model is not synchronised: one caller at a time (forward and clear_cache change the cache).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/gguf_file.hpp"

struct ggml_tensor;
struct ggml_context;
struct ggml_cgraph;

namespace kiv::inference::detail {

enum class Qwen3Kind { dense, moe, embedding };

struct Qwen3Config {
  std::uint32_t n_head = 0;
  std::uint32_t n_head_kv = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t n_layer = 0;
  std::uint32_t n_embd = 0;
  std::uint32_t n_ctx = 0;  // positions the rotary tables cover
  float eps = 0.0f;
  float rope_base = 0.0f;
  std::uint32_t n_expert = 0;
  std::uint32_t n_expert_used = 0;
};

struct Qwen3Layer {
  ggml_tensor *attn_norm = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr, *ffn_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor *router = nullptr, *gate_exps = nullptr, *up_exps = nullptr, *down_exps = nullptr;
};

class Qwen3Model {
 public:
  // Throws GgufError with the failing lookup's or check's text.
  static std::unique_ptr<Qwen3Model> load(GgufFile file, Qwen3Kind kind);
  ~Qwen3Model();
  Qwen3Model(const Qwen3Model&) = delete;
  Qwen3Model& operator=(const Qwen3Model&) = delete;

  const Qwen3Config& config() const { return config_; }
  Qwen3Kind kind() const { return kind_; }
  std::size_t vocab_rows() const;
  bool tied_output() const { return tied_output_; }
  // Positions held by the key/value cache.
  std::size_t cached() const { return cached_; }
  void clear_cache();
  void set_threads(int threads) { threads_ = threads > 0 ? threads : 1; }

  // Runs the ids at positions start_pos.. (start_pos must equal cached()). With an output head:
  // the logits of the last id; without: its hidden state after the final norm. Throws
  // GgufError for input it refuses (empty, ids outside the vocabulary, positions beyond the
  // rotary tables); the cache is left as it was then.
  std::vector<float> forward(std::span<const std::uint32_t> ids, std::size_t start_pos);

 private:
  Qwen3Model(GgufFile file, Qwen3Kind kind);
  struct Inputs;
  void reserve_cache(std::size_t positions);
  // Adds the forward of n tokens attending over the first `window` cache positions to graph.
  ggml_tensor* build(ggml_context* ctx, ggml_cgraph* graph, std::int64_t n, std::int64_t window, Inputs& in);
  void set_inputs(const Inputs& in, std::span<const std::uint32_t> ids, std::size_t start_pos, std::size_t window);
  // Makes the rows a step reads past the sequence hold no data of an earlier sequence.
  void clear_stale_rows(std::size_t from, std::size_t to);
  ggml_tensor* feed_forward(ggml_context* ctx, const Qwen3Layer& layer, ggml_tensor* cur, std::int64_t n);

  GgufFile file_;
  Qwen3Kind kind_;
  Qwen3Config config_;
  ggml_tensor* token_embd_ = nullptr;
  ggml_tensor* output_norm_ = nullptr;
  ggml_tensor* output_ = nullptr;
  bool tied_output_ = false;
  std::vector<Qwen3Layer> layers_;
  // Keys per layer: [head_dim * n_head_kv] floats per position. Values per layer transposed:
  // capacity_ floats (one per position) for each of the head_dim * n_head_kv channels.
  std::vector<std::vector<float>> k_cache_, v_cache_;
  std::size_t capacity_ = 0;
  std::size_t cached_ = 0;
  // Rows [stale_begin_, stale_end_) may still hold an earlier sequence's keys and values.
  std::size_t stale_begin_ = 0, stale_end_ = 0;
  int threads_ = 1;
  struct Compute;
  std::unique_ptr<Compute> compute_;
};

// The mixture-of-experts feed-forward of one block (backend/moe).
ggml_tensor* moe_feed_forward(ggml_context* ctx, const Qwen3Layer& layer, const Qwen3Config& config,
                              ggml_tensor* cur, std::int64_t n);

}  // namespace kiv::inference::detail
