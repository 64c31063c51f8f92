/*
 * Builds a GGUF file in memory from the options and writes it out in one go. The metadata keys go
 * in first, then tensors of random values drawn from one seeded generator, so the order of the
 * tensor calls decides which values each one gets. Writer owns both library contexts and the
 * tensor bytes, and has to live until the file is written. Requests to damage the file are applied
 * inside its key and tensor methods, so the layout code reads as if the model were whole.
 */
#include "kiv/testing/gguf_models.hpp"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace kiv::testing {
namespace {

ggml_type to_ggml(TinyWeightType t) {
  switch (t) {
    case TinyWeightType::f16: return GGML_TYPE_F16;
    case TinyWeightType::q8_0: return GGML_TYPE_Q8_0;
    case TinyWeightType::q4_0: return GGML_TYPE_Q4_0;
    case TinyWeightType::f32: break;
  }
  return GGML_TYPE_F32;
}

// Keeps a reference to the options, which must outlive it.
struct Writer {
  const TinyModelOptions& o;
  gguf_context* gguf = gguf_init_empty();
  ggml_context* ctx = nullptr;
  std::mt19937 rng;

  // Tensors point into the inner buffers. Growing the outer vector moves the inner ones without
  // moving their heap memory, so earlier data pointers stay valid.
  std::vector<std::vector<char>> storage;  // tensor data, owned here

  explicit Writer(const TinyModelOptions& options) : o(options), rng(options.seed) {
    ggml_init_params p{};
    // With no_alloc the context holds only tensor descriptions, so this bounds the number of
    // tensors, not the size of their data.
    p.mem_size = 8192 * ggml_tensor_overhead();
    p.no_alloc = true;
    ctx = ggml_init(p);
    if (!ctx) throw std::runtime_error("ggml_init failed");
  }
  ~Writer() {
    gguf_free(gguf);
    ggml_free(ctx);
  }

  bool dropped_key(const std::string& key) const {
    return std::find(o.drop_keys.begin(), o.drop_keys.end(), key) != o.drop_keys.end();
  }
  // Dropping wins over a replaced value, and a replaced value is still written as UINT64 when the
  // key is listed for that. If key_values names a key twice, the last entry counts.
  void u32(const std::string& key, std::uint32_t v) {
    if (dropped_key(key)) return;
    for (const auto& [name, value] : o.key_values)
      if (name == key) v = value;
    if (std::find(o.keys_as_u64.begin(), o.keys_as_u64.end(), key) != o.keys_as_u64.end())
      gguf_set_val_u64(gguf, key.c_str(), v);
    else
      gguf_set_val_u32(gguf, key.c_str(), v);
  }
  void f32(const std::string& key, float v) {
    if (!dropped_key(key)) gguf_set_val_f32(gguf, key.c_str(), v);
  }

  // A tensor of random values in [-scale, scale] around `center`, stored as `type`.
  void tensor(const std::string& name, std::vector<std::int64_t> ne, ggml_type type, float scale,
              float center = 0.0f) {
    // Returns before any random number is drawn, so leaving a tensor out also changes the values
    // of the tensors after it.
    if (std::find(o.drop_tensors.begin(), o.drop_tensors.end(), name) != o.drop_tensors.end()) return;
    std::int64_t count = 1;
    for (auto d : ne) count *= d;
    if (count == 0) return;  // the writer cannot store an empty tensor
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = center + dist(rng);
    ggml_tensor* t = nullptr;
    switch (ne.size()) {
      case 1: t = ggml_new_tensor_1d(ctx, type, ne[0]); break;
      case 2: t = ggml_new_tensor_2d(ctx, type, ne[0], ne[1]); break;
      default: t = ggml_new_tensor_3d(ctx, type, ne[0], ne[1], ne[2]); break;
    }
    storage.emplace_back(ggml_nbytes(t));
    t->data = storage.back().data();
    if (type == GGML_TYPE_F32) {
      std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), count);
    } else {
      // Takes the number of rows, then the row length: {64, 32, 4} holds 8192 values, passed as
      // 128 rows of 64. The q8_0 and q4_0 formats pack blocks of 32 values, so ne[0] must be a
      // multiple of 32 for them.
      ggml_quantize_chunk(type, values.data(), t->data, 0, count / ne[0], ne[0], nullptr);
    }
    // The name has to be set first, because gguf_add_tensor records the tensor under the name it
    // has at that moment.
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf, t);
  }
};

}  // namespace

void write_tiny_model(const std::filesystem::path& dir, const TinyModelOptions& o) {
  std::filesystem::create_directories(dir);
  const std::uint32_t n_vocab = o.n_vocab ? o.n_vocab : small_tokenizer_size(o.tokenizer);
  const std::string prefix = o.key_prefix.value_or(o.moe ? "qwen3moe" : "qwen3");
  const ggml_type wt = to_ggml(o.weights);
  // Total widths over all heads: the defaults give q = 4 * 16 = 64 and kv = 2 * 16 = 32, so key
  // and value heads are shared between query heads.
  const std::int64_t e = o.n_embd, q = static_cast<std::int64_t>(o.n_head) * o.head_dim,
                     kv = static_cast<std::int64_t>(o.n_head_kv) * o.head_dim;
  Writer w(o);

  // Written directly, so drop_keys does not apply to this key or to general.dtype.
  if (!o.architecture.empty()) gguf_set_val_str(w.gguf, "general.architecture", o.architecture.c_str());
  if (o.general_dtype) gguf_set_val_u32(w.gguf, "general.dtype", *o.general_dtype);
  w.u32(prefix + ".attention.head_count", o.n_head);
  w.u32(prefix + ".attention.head_count_kv", o.n_head_kv);
  w.u32(prefix + ".attention.key_length", o.head_dim);
  w.u32(prefix + ".attention.value_length", o.head_dim);
  w.u32(prefix + ".block_count", o.n_layer);
  w.u32(prefix + ".embedding_length", o.n_embd);
  w.u32(prefix + ".context_length", o.n_ctx);
  w.u32(prefix + ".feed_forward_length", o.n_ff);
  w.f32(prefix + ".attention.layer_norm_rms_epsilon", 1e-6f);
  w.f32(prefix + ".rope.freq_base", o.rope_base);
  if (o.moe) {
    w.u32(prefix + ".expert_count", o.n_expert);
    w.u32(prefix + ".expert_used_count", o.n_expert_used);
    w.u32(prefix + ".expert_feed_forward_length", o.n_ff_exp);
  }

  // Scales shrink with the square root of the input width to keep random activations moderate:
  // n_embd 64 gives 0.125, so the output weights lie within 0.25 of zero.
  const float proj = 1.0f / std::sqrt(static_cast<float>(o.n_embd));
  w.tensor("token_embd.weight", {e, n_vocab}, wt, 1.0f);
  if (o.with_output) w.tensor("output.weight", {e, o.output_rows ? o.output_rows : n_vocab}, wt, proj * 2.0f);
  // Norm weights stay F32 whatever weight type is chosen, with values from 0.9 to 1.1, close to a
  // neutral scaling.
  w.tensor("output_norm.weight", {e}, GGML_TYPE_F32, 0.1f, 1.0f);
  for (std::uint32_t i = 0; i < o.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    w.tensor(b + "attn_norm.weight", {e}, GGML_TYPE_F32, 0.1f, 1.0f);
    w.tensor(b + "attn_q.weight", {e, q}, wt, proj);
    w.tensor(b + "attn_k.weight", {e, kv}, wt, proj);
    w.tensor(b + "attn_v.weight", {e, kv}, wt, proj);
    w.tensor(b + "attn_output.weight", {q, e}, wt, 1.0f / std::sqrt(static_cast<float>(q)));
    w.tensor(b + "attn_q_norm.weight", {static_cast<std::int64_t>(o.head_dim)}, GGML_TYPE_F32, 0.1f, 1.0f);
    w.tensor(b + "attn_k_norm.weight", {static_cast<std::int64_t>(o.head_dim)}, GGML_TYPE_F32, 0.1f, 1.0f);
    w.tensor(b + "ffn_norm.weight", {e}, GGML_TYPE_F32, 0.1f, 1.0f);
    // With moe set but no experts, the expert keys are still written while the layers get the
    // dense tensors below.
    if (o.moe && o.n_expert > 0) {
      const std::int64_t f = o.n_ff_exp, n = o.n_expert;
      // A scale of 0 makes every router weight 0, so all experts score the same.
      w.tensor(b + "ffn_gate_inp.weight", {e, n}, GGML_TYPE_F32, o.zero_router ? 0.0f : proj * 4.0f);
      w.tensor(b + "ffn_gate_exps.weight", {e, f, n}, wt, proj);
      w.tensor(b + "ffn_up_exps.weight", {e, f, n}, wt, proj);
      w.tensor(b + "ffn_down_exps.weight", {f, e, n}, wt, 1.0f / std::sqrt(static_cast<float>(f)));
    } else {
      const std::int64_t f = o.n_ff;
      w.tensor(b + "ffn_gate.weight", {e, f}, wt, proj);
      w.tensor(b + "ffn_up.weight", {e, f}, wt, proj);
      w.tensor(b + "ffn_down.weight", {f, e}, wt, 1.0f / std::sqrt(static_cast<float>(f)));
    }
  }
  const std::string path = (dir / "model.gguf").string();
  // The false asks for the tensor data as well as the metadata; the bytes are read from w.storage
  // here.
  if (!gguf_write_to_file(w.gguf, path.c_str(), false)) throw std::runtime_error("cannot write " + path);
  if (o.write_tokenizer) {
    std::ofstream out(dir / "tokenizer.json", std::ios::binary);
    out << small_tokenizer_json(o.tokenizer);
    if (!out) throw std::runtime_error("cannot write tokenizer.json");
  }
}

}  // namespace kiv::testing
