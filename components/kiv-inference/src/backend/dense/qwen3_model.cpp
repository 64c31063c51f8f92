/*
 * Loads a Qwen3 decoder from a GGUF file and runs it as ggml graphs on the CPU backend. load
 * checks the geometry and tensors and keeps pointers into the file it owns. forward refuses bad
 * input first, then grows the cache, builds or reuses a graph, fills its inputs, computes, and
 * only after success advances cached_. Graphs write keys and values straight into the host vectors
 * k_cache_ and v_cache_, so reserve_cache must run before a graph is built, and moving those
 * vectors ends the kept single-token graph. clear_cache only marks rows stale; they are zeroed
 * when a step would read them.
 */
#include "backend/dense/qwen3_model.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "backend/causal_mask.hpp"
#include "kiv/base/cpus.hpp"

namespace kiv::inference::detail {
namespace {

// Upper bounds for counts read from the file; load applies them before the counts enter any
// allocation size.
constexpr std::uint32_t kMaxLayers = 4096;
constexpr std::uint32_t kMaxExperts = 4096;
constexpr std::uint32_t kMaxHeadWidth = 1u << 16;
// Single-token steps attend over the cache in windows of this many positions, so that one graph
// serves that many steps.
constexpr std::size_t kStepWindow = 256;

// ggml_n_dims drops trailing dimensions of 1, so a tensor of 1024 x 1 x 1 x 1 prints as "[1024]".
std::string shape_text(const ggml_tensor* t) {
  std::string out = "[";
  for (int i = 0; i < ggml_n_dims(t); ++i) out += fmt::format("{}{}", i ? ", " : "", t->ne[i]);
  return out + "]";
}

bool is_weight_type(ggml_type type) {
  return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type);
}

// Checks a tensor's shape (ne0 first; trailing dimensions must be 1) and that it can be multiplied.
ggml_tensor* checked(ggml_tensor* t, std::string_view name, std::initializer_list<std::int64_t> shape) {
  // Dimensions the caller leaves out must be 1, so an unexpected extra axis is refused too. The
  // list may hold at most four entries, the size of this array.
  std::int64_t want[4] = {1, 1, 1, 1};
  std::size_t i = 0;
  for (auto d : shape) want[i++] = d;
  if (t->ne[0] != want[0] || t->ne[1] != want[1] || t->ne[2] != want[2] || t->ne[3] != want[3]) {
    // The closing bracket is not added here: it stands in the message's format string.
    std::string expected = "[";
    i = 0;
    for (auto d : shape) expected += fmt::format("{}{}", i++ ? ", " : "", d);
    throw GgufError(fmt::format("tensor {} has shape {}, expected {}]", name, shape_text(t), expected));
  }
  if (!is_weight_type(t->type))
    throw GgufError(fmt::format("tensor {} has type {}, which cannot be multiplied", name, ggml_type_name(t->type)));
  return t;
}

}  // namespace

// The graph's inputs: token ids, their positions, the additive attention mask and the cache rows
// the new keys and values go to (values: one row per channel and position).
struct Qwen3Model::Inputs {
  ggml_tensor *ids = nullptr, *pos = nullptr, *mask = nullptr, *k_rows = nullptr, *v_rows = nullptr;
};

// The single-token graph, kept while its window and the cache buffers stay the same. It has an
// allocator of its own: passes of several tokens reallocate theirs.
struct StepGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t galloc = nullptr;
  ggml_tensor* out = nullptr;
  std::size_t window = 0, capacity = 0;
  // Leaves every field null or zero, so a second call does nothing and forward sees a null graph
  // and builds a new one. The graph and its tensors live inside ctx and go with it.
  void reset() {
    if (galloc) ggml_gallocr_free(galloc);
    if (ctx) ggml_free(ctx);
    *this = StepGraph{};
  }
};

struct Qwen3Model::Compute {
  ggml_backend_t backend = nullptr;
  ggml_gallocr_t galloc = nullptr;
  ggml_context* norms = nullptr;  // 32-bit copies of norm weights stored in other types
  ggml_threadpool* pool = nullptr;  // kept between passes: no threads started per token
  int pool_threads = 0;
  StepGraph step;
  Inputs step_inputs;
  // The backend holds a pointer to the thread pool, so it is freed before the pool. Null checks
  // let this run on a model whose load threw halfway.
  ~Compute() {
    step.reset();
    if (galloc) ggml_gallocr_free(galloc);
    if (backend) ggml_backend_free(backend);
    if (pool) ggml_threadpool_free(pool);
    if (norms) ggml_free(norms);
  }
};

Qwen3Model::Qwen3Model(GgufFile file, Qwen3Kind kind) : file_(std::move(file)), kind_(kind) {}
Qwen3Model::~Qwen3Model() = default;

std::size_t Qwen3Model::vocab_rows() const { return static_cast<std::size_t>(token_embd_->ne[1]); }

std::unique_ptr<Qwen3Model> Qwen3Model::load(GgufFile file, Qwen3Kind kind) {
  std::unique_ptr<Qwen3Model> m(new Qwen3Model(std::move(file), kind));
  // All lookups go through the model's own copy of the handle: the parameter has been moved from,
  // and the tensor pointers kept in layers_ belong to the file that must live as long as the
  // model.
  const GgufFile& f = m->file_;
  const std::string prefix = kind == Qwen3Kind::moe ? "qwen3moe" : "qwen3";
  auto key = [&](std::string_view k) { return fmt::format("{}.{}", prefix, k); };
  Qwen3Config& c = m->config_;
  c.n_head = f.u32(key("attention.head_count"));
  c.n_head_kv = f.u32(key("attention.head_count_kv"));
  c.head_dim = f.u32(key("attention.key_length"));
  c.n_layer = f.u32(key("block_count"));
  c.n_embd = f.u32(key("embedding_length"));
  // Both branches read the same two keys; the order only decides which one is named when a file
  // lacks both.
  if (kind == Qwen3Kind::moe) {
    c.eps = f.f32(key("attention.layer_norm_rms_epsilon"));
    c.n_ctx = f.u32(key("context_length"));
  } else {
    c.n_ctx = f.u32(key("context_length"));
    c.eps = f.f32(key("attention.layer_norm_rms_epsilon"));
  }
  c.rope_base = f.f32(key("rope.freq_base"));
  if (kind == Qwen3Kind::moe) {
    c.n_expert = f.u32(key("expert_count"));
    c.n_expert_used = f.u32(key("expert_used_count"));
  }
  // Geometry the forward relies on: refused here instead of failing inside the kernels.
  if (c.n_head == 0 || c.n_head_kv == 0 || c.n_head % c.n_head_kv != 0)
    throw GgufError(fmt::format("the head count {} is not a multiple of the key/value head count {}", c.n_head,
                                c.n_head_kv));
  // Rotary positions turn the channels of a head in pairs, so the width must be even.
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.head_dim > kMaxHeadWidth)
    throw GgufError(fmt::format("unsupported head width {}", c.head_dim));
  if (c.n_embd == 0) throw GgufError("the embedding length is 0");
  if (c.n_layer > kMaxLayers) throw GgufError(fmt::format("block count {} is too large", c.n_layer));
  if (c.n_expert > kMaxExperts) throw GgufError(fmt::format("expert count {} is too large", c.n_expert));
  if (c.n_expert > 0 && (c.n_expert_used == 0 || c.n_expert_used > c.n_expert))
    throw GgufError(fmt::format("{} experts per token cannot be chosen from {}", c.n_expert_used, c.n_expert));
  // The negated comparisons also refuse NaN, which a plain "eps < 0" would let through.
  if (!(c.eps >= 0.0f) || !(c.rope_base > 0.0f)) throw GgufError("invalid norm epsilon or rotary base");

  const std::int64_t n_embd = c.n_embd, hd = c.head_dim;
  const std::int64_t q_width = hd * c.n_head, kv_width = hd * c.n_head_kv;
  // The sizes allocated from below are first held against the tensors the file really has.
  m->token_embd_ = f.tensor("token_embd.weight");
  if (m->token_embd_->ne[0] != n_embd || m->token_embd_->ne[2] != 1 || m->token_embd_->ne[1] < 1)
    throw GgufError(fmt::format("tensor token_embd.weight has shape {}, expected [{}, vocabulary]",
                                shape_text(m->token_embd_), n_embd));
  if (c.n_layer > 0) {
    // Nothing has confirmed head_dim yet, and it sizes the norm context below. The first block's
    // query norm has exactly one weight per head channel, so it serves as the check.
    const ggml_tensor* q_norm = f.tensor("blk.0.attn_q_norm.weight");
    if (q_norm->ne[0] != hd || ggml_nelements(q_norm) != hd)
      throw GgufError(fmt::format("tensor blk.0.attn_q_norm.weight has shape {}, expected [{}]", shape_text(q_norm), hd));
  }
  m->compute_ = std::make_unique<Compute>();
  {
    ggml_init_params params{};
    // Room for the worst case, in which every norm needs a copy: four per block and one after the
    // last block. A block's copies take 2 * n_embd + 2 * head_dim floats, within the 2 * (n_embd +
    // 2 * head_dim) counted here.
    params.mem_size = ggml_tensor_overhead() * (4 * static_cast<std::size_t>(c.n_layer) + 8) +
                      sizeof(float) * static_cast<std::size_t>(n_embd + 2 * hd) * (2 * c.n_layer + 2) + 1024;
    params.no_alloc = false;
    m->compute_->norms = ggml_init(params);
    if (!m->compute_->norms) throw GgufError("out of memory for the norm weights");
  }
  // Returns a norm weight as 32-bit floats. One already stored that way is the file's own tensor,
  // used in place; other types are converted once into the norms context, which therefore has to
  // live as long as the layers.
  auto norm = [&](std::string_view name, std::int64_t width) {
    ggml_tensor* t = f.tensor(name);
    if (t->ne[0] != width || ggml_nelements(t) != width)
      throw GgufError(fmt::format("tensor {} has shape {}, expected [{}]", name, shape_text(t), width));
    if (t->type == GGML_TYPE_F32) return t;
    const auto* traits = ggml_get_type_traits(t->type);
    if (!traits->to_float) throw GgufError(fmt::format("tensor {} has type {}", name, ggml_type_name(t->type)));
    ggml_tensor* copy = ggml_new_tensor_1d(m->compute_->norms, GGML_TYPE_F32, width);
    traits->to_float(t->data, static_cast<float*>(copy->data), width);
    return copy;
  };

  checked(m->token_embd_, "token_embd.weight", {n_embd, m->token_embd_->ne[1]});
  const std::int64_t n_vocab = m->token_embd_->ne[1];
  // For the embedding kind output_ stays null, which makes build stop at the normed hidden state.
  if (kind != Qwen3Kind::embedding) {
    // The tied embedding stands in only for an absent output head, never for a damaged one.
    if (f.has_tensor("output.weight")) {
      m->output_ = checked(f.tensor("output.weight"), "output.weight", {n_embd, n_vocab});
    } else {
      m->output_ = m->token_embd_;
      m->tied_output_ = true;
    }
  }
  m->output_norm_ = norm("output_norm.weight", n_embd);

  m->layers_.reserve(c.n_layer);
  for (std::uint32_t i = 0; i < c.n_layer; ++i) {
    auto name = [&](std::string_view suffix) { return fmt::format("blk.{}.{}", i, suffix); };
    auto weight = [&](std::string_view suffix, std::initializer_list<std::int64_t> shape) {
      const std::string n = name(suffix);
      return checked(f.tensor(n), n, shape);
    };
    Qwen3Layer l;
    l.attn_norm = norm(name("attn_norm.weight"), n_embd);
    // The embedding kind looks this norm up before the attention weights, the others after them.
    // Only the choice of the first error reported for a damaged file depends on it.
    l.ffn_norm = kind == Qwen3Kind::embedding ? norm(name("ffn_norm.weight"), n_embd) : nullptr;
    l.wq = weight("attn_q.weight", {n_embd, q_width});
    l.wk = weight("attn_k.weight", {n_embd, kv_width});
    l.wv = weight("attn_v.weight", {n_embd, kv_width});
    l.wo = weight("attn_output.weight", {q_width, n_embd});
    l.q_norm = norm(name("attn_q_norm.weight"), hd);
    l.k_norm = norm(name("attn_k_norm.weight"), hd);
    if (!l.ffn_norm) l.ffn_norm = norm(name("ffn_norm.weight"), n_embd);
    if (c.n_expert == 0) {
      // The file gives no key for the hidden width here: it is taken from the gate tensor, and the
      // up and down tensors must then agree with it.
      const std::int64_t ff = f.tensor(name("ffn_gate.weight"))->ne[1];
      l.gate = weight("ffn_gate.weight", {n_embd, ff});
      l.up = weight("ffn_up.weight", {n_embd, ff});
      l.down = weight("ffn_down.weight", {ff, n_embd});
    } else {
      const std::int64_t e = c.n_expert;
      l.router = weight("ffn_gate_inp.weight", {n_embd, e});
      const std::int64_t ff = f.tensor(name("ffn_gate_exps.weight"))->ne[1];
      l.gate_exps = weight("ffn_gate_exps.weight", {n_embd, ff, e});
      l.up_exps = weight("ffn_up_exps.weight", {n_embd, ff, e});
      l.down_exps = weight("ffn_down_exps.weight", {ff, n_embd, e});
    }
    m->layers_.push_back(l);
  }
  // Only the per-layer slots are made; the buffers stay empty until the first forward calls
  // reserve_cache.
  m->k_cache_.resize(c.n_layer);
  m->v_cache_.resize(c.n_layer);
  m->compute_->backend = ggml_backend_cpu_init();
  m->compute_->galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  if (!m->compute_->backend || !m->compute_->galloc) throw GgufError("cannot start the CPU backend");
  // Threads by the size of the weights: a small model is done before more threads would start.
  std::size_t weight_bytes = ggml_nbytes(m->token_embd_);
  for (const auto& l : m->layers_)
    for (ggml_tensor* t : {l.wq, l.wk, l.wv, l.wo, l.gate, l.up, l.down, l.gate_exps, l.up_exps, l.down_exps})
      if (t) weight_bytes += ggml_nbytes(t);
  // One thread per full 32 MiB of weights, at least one and at most eight or the usable
  // processors: 100 MiB gives 3 threads, 400 MiB gives 8 on a machine with eight. Routers, norms
  // and a separate output head are not in the sum.
  const std::size_t cores = std::min<std::size_t>(8, base::usable_cpu_count());
  m->threads_ = static_cast<int>(std::clamp<std::size_t>(weight_bytes / (32u << 20), 1, cores));
  return m;
}

void Qwen3Model::reserve_cache(std::size_t positions) {
  if (positions <= capacity_) return;
  // At least doubles, so a growing sequence is copied rarely, and rounds up to whole step windows:
  // from 256 positions, a request for 300 gives 512. The cap at n_ctx cannot fall below the
  // request, because forward has already refused positions beyond it.
  std::size_t grown = std::max<std::size_t>(positions, std::max<std::size_t>(kStepWindow, capacity_ * 2));
  grown = std::min<std::size_t>((grown + kStepWindow - 1) / kStepWindow * kStepWindow, config_.n_ctx);
  const std::size_t row = static_cast<std::size_t>(config_.head_dim) * config_.n_head_kv;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    // Keys are stored position after position, so a longer buffer leaves the old rows where they
    // were.
    k_cache_[l].resize(grown * row);
    // Each value channel keeps its positions together: copied to the longer rows.
    std::vector<float> values(grown * row, 0.0f);
    // The start of a channel depends on the capacity: growing from 256 to 512 moves channel 1 from
    // float 256 to float 512. With no earlier capacity there is nothing to copy.
    for (std::size_t j = 0; j < row && capacity_ > 0; ++j)
      std::copy_n(v_cache_[l].begin() + static_cast<std::ptrdiff_t>(j * capacity_), capacity_,
                  values.begin() + static_cast<std::ptrdiff_t>(j * grown));
    v_cache_[l] = std::move(values);
  }
  capacity_ = grown;
  compute_->step.reset();  // its graph points into the old buffers
}

// Costs nothing per row: the buffers keep their contents and the range to zero later is widened.
// stale_end_ never shrinks here, so rows left by a long sequence stay marked after a shorter one
// follows it.
void Qwen3Model::clear_cache() {
  stale_end_ = std::max(stale_end_, cached_);
  stale_begin_ = 0;
  cached_ = 0;
}

void Qwen3Model::clear_stale_rows(std::size_t from, std::size_t to) {
  // Clears only what is still stale, so most steps return at once. After a 300-position sequence
  // and a new prompt of 10, the first step clears rows 11 to 255 and moves stale_begin_ to 256;
  // the next steps find nothing until the window grows to 512, when the rest up to 299 is cleared.
  from = std::max(from, stale_begin_);
  to = std::min(to, stale_end_);
  if (from >= to) return;
  const std::size_t row = static_cast<std::size_t>(config_.head_dim) * config_.n_head_kv;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    std::fill(k_cache_[l].begin() + static_cast<std::ptrdiff_t>(from * row),
              k_cache_[l].begin() + static_cast<std::ptrdiff_t>(to * row), 0.0f);
    for (std::size_t j = 0; j < row; ++j) {
      auto channel = v_cache_[l].begin() + static_cast<std::ptrdiff_t>(j * capacity_);
      std::fill(channel + static_cast<std::ptrdiff_t>(from), channel + static_cast<std::ptrdiff_t>(to), 0.0f);
    }
  }
  // Rows below the given start may be skipped for good: the running sequence has written them or
  // writes them in this pass.
  stale_begin_ = to;
}

ggml_tensor* Qwen3Model::feed_forward(ggml_context* ctx, const Qwen3Layer& l, ggml_tensor* cur, std::int64_t n) {
  // A layer has either a router with stacked expert tensors or the three plain matrices, as load
  // filled them; the router pointer tells which.
  if (!l.router) {
    ggml_tensor* gated = ggml_swiglu_split(ctx, ggml_mul_mat(ctx, l.gate, cur), ggml_mul_mat(ctx, l.up, cur));
    return ggml_mul_mat(ctx, l.down, gated);
  }
  return moe_feed_forward(ctx, l, config_, cur, n);
}

ggml_tensor* Qwen3Model::build(ggml_context* ctx, ggml_cgraph* graph, std::int64_t n, std::int64_t window,
                               Inputs& in) {
  const Qwen3Config& c = config_;
  const std::int64_t hd = c.head_dim, n_head = c.n_head, n_kv = c.n_head_kv;
  const std::int64_t width = hd * n_kv, capacity = static_cast<std::int64_t>(capacity_);
  in.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  in.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  in.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, window, n);
  in.k_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
  in.v_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, width * n);
  // The allocator may hand an input's memory to later nodes once its last reader has run, so even
  // a reused graph needs all five inputs written again before each pass.
  for (ggml_tensor* t : {in.ids, in.pos, in.mask, in.k_rows, in.v_rows}) ggml_set_input(t);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(float);
  const std::size_t channel_bytes = static_cast<std::size_t>(capacity) * sizeof(float);
  // A view of the last position's column, without a copy: for n = 10 it starts nine column strides
  // in.
  auto last_column = [&](ggml_tensor* t) {
    return ggml_view_2d(ctx, t, t->ne[0], 1, t->nb[1], static_cast<std::size_t>(t->ne[1] - 1) * t->nb[1]);
  };

  ggml_tensor* x = ggml_get_rows(ctx, token_embd_, in.ids);  // [n_embd, n]
  for (std::size_t il = 0; il < layers_.size(); ++il) {
    const Qwen3Layer& l = layers_[il];
    ggml_tensor* cur = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.eps), l.attn_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wq, cur), hd, n_head, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wk, cur), hd, n_kv, n);
    ggml_tensor* v = ggml_mul_mat(ctx, l.wv, cur);  // [width, n]
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, c.eps), l.q_norm);
    k = ggml_mul(ctx, ggml_rms_norm(ctx, k, c.eps), l.k_norm);
    q = ggml_rope_ext(ctx, q, in.pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, c.rope_base, 1.0f,
                      0.0f, 1.0f, 0.0f, 0.0f);
    // Keys are rotated before they are stored, so cached keys already carry their absolute
    // position and later passes use them unchanged.
    k = ggml_rope_ext(ctx, k, in.pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, c.rope_base, 1.0f,
                      0.0f, 1.0f, 0.0f, 0.0f);

    // The cache: the layer's host buffers seen as tensors. The new rows are written first and
    // the attention reads views of the written cache, which orders it after the writes.
    ggml_tensor* k_all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, capacity);
    // Seen as rows of a single float, because one position's values lie scattered, one in each
    // channel; set_rows can then place each by its own index.
    ggml_tensor* v_all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, width * capacity);
    // The data pointers must be set before the set_rows and view calls, which take their addresses
    // from the source tensor on creation. Memory that is already set is also left alone by the
    // graph allocator.
    k_all->data = k_cache_[il].data();
    v_all->data = v_cache_[il].data();
    k_all = ggml_set_rows(ctx, k_all, ggml_reshape_2d(ctx, k, width, n), in.k_rows);
    v_all = ggml_set_rows(ctx, v_all, ggml_reshape_2d(ctx, v, 1, width * n), in.v_rows);
    // keys [hd, T, G]; values [T, hd, G]
    ggml_tensor* keys = ggml_view_3d(ctx, k_all, hd, window, n_kv, row_bytes, hd * sizeof(float), 0);
    // ggml_mul_mat sums over the first dimension, so having the positions first lets the scores
    // multiply the cached values directly, with no transposed copy of the window per pass.
    ggml_tensor* values = ggml_view_3d(ctx, v_all, window, hd, n_kv, channel_bytes, hd * channel_bytes, 0);

    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n, H]
    // The shared key heads are repeated by ggml's broadcasting, which needs the head count to be a
    // multiple of the key/value head count, as load ensures. With 16 query and 8 key heads, query
    // heads 0 and 1 read key head 0.
    ggml_tensor* scores = ggml_mul_mat(ctx, keys, qp);    // [T, n, H]; head h reads key head h / (H / G)
    // Scales the scores, adds the mask and normalises in one node; a mask entry of minus infinity
    // becomes a weight of exactly 0.
    scores = ggml_soft_max_ext(ctx, scores, in.mask, scale, 0.0f);
    ggml_tensor* ctx_out = ggml_mul_mat(ctx, values, scores);  // [hd, n, H]
    // The permuted tensor is not contiguous in memory, which the reshape after it requires; hence
    // the copy.
    ctx_out = ggml_cont(ctx, ggml_permute(ctx, ctx_out, 0, 2, 1, 3));  // [hd, H, n]
    ctx_out = ggml_reshape_2d(ctx, ctx_out, hd * n_head, n);
    // The cut comes after the cache writes, so all n positions are still stored for later passes.
    // The attention output and the residual x are cut together, or the addition below would not
    // match.
    if (il + 1 == layers_.size() && n > 1) {
      // Only the last position's output is read: the last block finishes that one alone.
      ctx_out = last_column(ctx_out);
      x = last_column(x);
    }
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.wo, ctx_out));

    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.eps), l.ffn_norm);
    // The column count is read from x, since after the cut in the last block it is 1 and no longer
    // n.
    x = ggml_add(ctx, x, feed_forward(ctx, l, h, x->ne[1]));
  }
  if (x->ne[1] > 1) x = ggml_cont(ctx, last_column(x));  // a model without blocks
  ggml_tensor* out = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.eps), output_norm_);
  if (output_) out = ggml_mul_mat(ctx, output_, out);
  // Marks the result so that its memory is not reused before forward copies it out.
  ggml_set_output(out);
  ggml_build_forward_expand(graph, out);
  return out;
}

void Qwen3Model::set_inputs(const Inputs& in, std::span<const std::uint32_t> ids, std::size_t start_pos,
                            std::size_t window) {
  const std::size_t n = ids.size();
  const std::size_t width = static_cast<std::size_t>(config_.head_dim) * config_.n_head_kv;
  std::vector<std::int32_t> ids32(ids.begin(), ids.end()), pos(n);
  std::vector<std::int64_t> k_rows(n), v_rows(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    pos[i] = static_cast<std::int32_t>(start_pos + i);
    k_rows[i] = static_cast<std::int64_t>(start_pos + i);
    // Finds the float of each channel in the transposed value cache: with a capacity of 256,
    // position 5 goes to row 5 for channel 0 and row 261 for channel 1. The index depends on
    // capacity_, so the cache must not grow between this and the compute.
    for (std::size_t j = 0; j < width; ++j)
      v_rows[i * width + j] = static_cast<std::int64_t>(j * capacity_ + start_pos + i);
  }
  // A single token may attend over a window longer than the sequence: the rest is masked out.
  auto mask = build_causal_mask(n, start_pos, -INFINITY);
  // The mask of one token is a single row of start_pos + 1 zeros, so appending widens it: at
  // position 5 with a window of 256, 6 zeros are followed by 250 blocked entries. With several
  // rows, appending would shift the columns.
  if (n == 1) mask.resize(window, -INFINITY);
  // An input no node reads (all but the ids in a model without blocks) has no memory.
  auto set = [](ggml_tensor* t, const void* data) {
    if (t->buffer) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
  };
  set(in.ids, ids32.data());
  set(in.pos, pos.data());
  set(in.mask, mask.data());
  set(in.k_rows, k_rows.data());
  set(in.v_rows, v_rows.data());
}

std::vector<float> Qwen3Model::forward(std::span<const std::uint32_t> ids, std::size_t start_pos) {
  const Qwen3Config& c = config_;
  const std::int64_t n = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) throw GgufError("empty input");
  for (std::uint32_t id : ids)
    if (id >= vocab_rows())
      throw GgufError(fmt::format("token id {} is outside the vocabulary of {} tokens", id, vocab_rows()));
  // Attention reads all rows below the new ones, so a gap would mix in rows this sequence never
  // wrote. To start over, call clear_cache and pass 0.
  if (start_pos != cached_)
    throw GgufError(fmt::format("start position {} does not follow the {} cached positions", start_pos, cached_));
  if (start_pos + ids.size() > c.n_ctx)
    throw GgufError(fmt::format("positions up to {} are beyond the model's {} positions", start_pos + ids.size(),
                                c.n_ctx));
  const std::size_t total = start_pos + ids.size();
  // A single token at position 256 makes 257 positions and gets a window of 512, or n_ctx if that
  // is smaller. Several tokens get exactly the positions in use.
  const std::size_t window =
      n == 1 ? std::min<std::size_t>((total + kStepWindow - 1) / kStepWindow * kStepWindow, c.n_ctx) : total;
  // Has to precede build, which records the buffer addresses and the capacity in the graph.
  reserve_cache(window);

  // Bounds both the graph nodes and the tensor headers: 36 dense blocks give 36 * 80 + 256 = 3136.
  // The context holds headers only, since no_alloc leaves the tensor data to the graph allocator.
  const std::size_t graph_size = std::max<std::size_t>(2048, layers_.size() * (80 + 2 * c.n_expert_used) + 256);
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * graph_size + ggml_graph_overhead_custom(graph_size, false);
  params.no_alloc = true;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> holder(nullptr, ggml_free);
  ggml_cgraph* graph = nullptr;
  ggml_tensor* out = nullptr;
  Inputs pass_inputs;
  const Inputs* inputs = &pass_inputs;
  if (n == 1) {
    StepGraph& step = compute_->step;
    // Between rebuilds only the input values differ from step to step. Crossing into the next
    // window or growing the cache changes shapes or addresses, so the graph is built anew.
    if (!step.graph || step.window != window || step.capacity != capacity_) {
      step.reset();
      step.ctx = ggml_init(params);
      step.galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
      if (!step.ctx || !step.galloc) {
        step.reset();
        throw GgufError("out of memory for the compute graph");
      }
      step.graph = ggml_new_graph_custom(step.ctx, graph_size, false);
      step.out = build(step.ctx, step.graph, 1, static_cast<std::int64_t>(window), compute_->step_inputs);
      if (!ggml_gallocr_alloc_graph(step.galloc, step.graph)) {
        // A half-made graph must not stay behind, or the next step could take it for a usable one.
        step.reset();
        throw GgufError("out of memory for the compute graph");
      }
      step.window = window;
      step.capacity = capacity_;
    }
    graph = step.graph;
    out = step.out;
    inputs = &compute_->step_inputs;
    // Masked rows are still multiplied, and a leftover NaN or infinity would survive a weight of
    // 0. Clearing starts at total because this step writes the row before it; passes of several
    // tokens read no rows past the sequence.
    clear_stale_rows(total, window);
  } else {
    holder.reset(ggml_init(params));
    if (!holder) throw GgufError("out of memory for the compute graph");
    graph = ggml_new_graph_custom(holder.get(), graph_size, false);
    out = build(holder.get(), graph, n, static_cast<std::int64_t>(total), pass_inputs);
    if (!ggml_gallocr_alloc_graph(compute_->galloc, graph)) throw GgufError("out of memory for the compute graph");
  }
  set_inputs(*inputs, ids, start_pos, window);
  // The pool is replaced only when set_threads changed the count. If creating it fails the pass
  // goes on, and the next one tries again.
  if (threads_ > 1 && compute_->pool_threads != threads_) {
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads_);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    if (pool) {
      // The backend is switched to the new pool before the old one is freed, as it still refers to
      // the old one until then.
      ggml_backend_cpu_set_threadpool(compute_->backend, pool);
      if (compute_->pool) ggml_threadpool_free(compute_->pool);
      compute_->pool = pool;
      compute_->pool_threads = threads_;
    }
  }
  ggml_backend_cpu_set_n_threads(compute_->backend, threads_);
  if (ggml_backend_graph_compute(compute_->backend, graph) != GGML_STATUS_SUCCESS)
    throw GgufError("the compute graph failed");
  // Reached only after a successful compute: a pass that throws earlier leaves the count alone,
  // and its positions can be passed again.
  cached_ = total;
  // Rows below total now belong to this sequence and leave the stale range, so they are not zeroed
  // later.
  stale_begin_ = std::max(stale_begin_, total);
  // One float per vocabulary entry with an output head, else n_embd floats.
  std::vector<float> result(static_cast<std::size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
  return result;
}

}  // namespace kiv::inference::detail
