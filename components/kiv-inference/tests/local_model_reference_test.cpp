// The local models against a plain host computation of the same network, written from the
// model's description: embedding, per block RMS norm, projections, per-head query/key norms,
// split-halves rotation with 1 / base^(2i / D), grouped heads (query head j reads key/value head
// j / (H / G)), causal softmax attention, gated MLP or routed experts (top k by probability,
// ties to the lower expert, weights renormalised), final norm and output head.
#include <gtest/gtest.h>
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <numeric>

#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/testing/gguf_models.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace local_model_reference_test {

using Vec = std::vector<float>;
using Ids = std::vector<std::uint32_t>;

// Reads a GGUF file through ggml alone, without the loader under test. It owns both contexts, so
// pointers from t() are valid only while the object lives.
struct HostModel {
  gguf_context* gguf = nullptr;
  ggml_context* ctx = nullptr;
  std::string prefix;
  explicit HostModel(const std::filesystem::path& file, std::string p) : prefix(std::move(p)) {
    gguf_init_params params{};
    // With no_alloc off, gguf_init_from_file also creates a ggml context and reads the tensor data
    // into it; t() needs that data.
    params.no_alloc = false;
    params.ctx = &ctx;
    gguf = gguf_init_from_file(file.c_str(), params);
  }
  ~HostModel() {
    gguf_free(gguf);
    ggml_free(ctx);
  }
  // The key must be in the file: gguf_find_key gives -1 for an absent one, which is no valid index
  // for the getter.
  std::uint32_t u32(const std::string& k) const { return gguf_get_val_u32(gguf, gguf_find_key(gguf, (prefix + "." + k).c_str())); }
  float f32(const std::string& k) const { return gguf_get_val_f32(gguf, gguf_find_key(gguf, (prefix + "." + k).c_str())); }
  // Row-major rows of ne0 floats (F32 tensors only).
  const float* t(const std::string& name) const {
    ggml_tensor* tensor = ggml_get_tensor(ctx, name.c_str());
    if (!tensor) return nullptr;
    return static_cast<const float*>(tensor->data);
  }
  bool has(const std::string& name) const { return ggml_get_tensor(ctx, name.c_str()) != nullptr; }
};

// y[out] = W[out][in] x[in], W stored as `out` rows of `in` floats.
Vec matvec(const float* w, const Vec& x, std::size_t out) {
  Vec y(out, 0.0f);
  for (std::size_t o = 0; o < out; ++o) {
    // The sum runs in double, so the reference adds little rounding of its own to the difference
    // being measured.
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += static_cast<double>(w[o * x.size() + i]) * x[i];
    y[o] = static_cast<float>(s);
  }
  return y;
}

// Normalises n values starting at from and copies the rest unchanged; n = 0 means the whole
// vector. The weights are indexed from 0 whatever from is, so heads normalised one by one share
// the same weights. For x = {3, 4}, weights of 1 and a negligible eps, the mean square is 12.5,
// the scale 0.283 and the result about {0.849, 1.131}.
Vec rms(const Vec& x, const float* w, float eps, std::size_t from = 0, std::size_t n = 0) {
  if (!n) n = x.size();
  Vec y = x;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[from + i]) * x[from + i];
  const float scale = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (std::size_t i = 0; i < n; ++i) y[from + i] = x[from + i] * scale * w[i];
  return y;
}

float silu(float z) { return z / (1.0f + std::exp(-z)); }

// Runs the whole sequence from position 0 without a cache and returns the result for the last
// token: logits when head is true, otherwise the normalised hidden state. The ids must not be
// empty, since x[T - 1] is read, and each must be a row of the embedding table.
Vec host_forward(const HostModel& m, const Ids& ids, bool head) {
  const std::size_t H = m.u32("attention.head_count"), G = m.u32("attention.head_count_kv"),
                    D = m.u32("attention.key_length"), L = m.u32("block_count"), E = m.u32("embedding_length");
  const float eps = m.f32("attention.layer_norm_rms_epsilon"), base = m.f32("rope.freq_base");
  const bool moe = m.prefix == "qwen3moe";
  const std::size_t n_exp = moe ? m.u32("expert_count") : 0, k_used = moe ? m.u32("expert_used_count") : 0;
  const std::size_t T = ids.size();
  std::vector<Vec> x(T);
  // A token's vector is one row of the table: with E = 64, token 3 takes floats 192 to 255.
  for (std::size_t t = 0; t < T; ++t) x[t] = Vec(m.t("token_embd.weight") + ids[t] * E, m.t("token_embd.weight") + (ids[t] + 1) * E);
  // Rotates each head in place, pairing element i with element i + D / 2. Position 0 has angle 0
  // and changes nothing. For base 1000, D = 16 and i = 4, the exponent is 0.5 and the angle grows
  // by about 0.0316 per position.
  auto rotate = [&](Vec& v, std::size_t heads, std::size_t pos) {
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < D / 2; ++i) {
        const double inv = 1.0 / std::pow(static_cast<double>(base), 2.0 * static_cast<double>(i) / static_cast<double>(D));
        const double angle = static_cast<double>(pos) * inv;
        const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
        float& lo = v[h * D + i];
        float& hi = v[h * D + i + D / 2];
        // lo and hi are references into v, so both old values are copied before the first one is
        // overwritten.
        const float a = lo, b = hi;
        lo = a * c - b * s;
        hi = a * s + b * c;
      }
  };
  for (std::size_t l = 0; l < L; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    // The first pass fills these from the layer's input; the second reads them while it updates x
    // in place.
    std::vector<Vec> q(T), k(T), v(T);
    for (std::size_t t = 0; t < T; ++t) {
      const Vec h = rms(x[t], m.t(b + "attn_norm.weight"), eps);
      q[t] = matvec(m.t(b + "attn_q.weight"), h, H * D);
      k[t] = matvec(m.t(b + "attn_k.weight"), h, G * D);
      v[t] = matvec(m.t(b + "attn_v.weight"), h, G * D);
      // Each head is normalised on its own slice, before the rotation brings in the position.
      for (std::size_t hh = 0; hh < H; ++hh) q[t] = rms(q[t], m.t(b + "attn_q_norm.weight"), eps, hh * D, D);
      for (std::size_t g = 0; g < G; ++g) k[t] = rms(k[t], m.t(b + "attn_k_norm.weight"), eps, g * D, D);
      rotate(q[t], H, t);
      rotate(k[t], G, t);
    }
    for (std::size_t t = 0; t < T; ++t) {
      Vec ctx(H * D, 0.0f);
      for (std::size_t hh = 0; hh < H; ++hh) {
        // H must be a multiple of G. With 8 query heads and 2 key/value heads, heads 0 to 3 read
        // group 0 and heads 4 to 7 read group 1.
        const std::size_t g = hh / (H / G);
        // Having only t + 1 scores is the causal mask: later positions never enter the softmax.
        Vec scores(t + 1);
        for (std::size_t j = 0; j <= t; ++j) {
          double s = 0.0;
          for (std::size_t d = 0; d < D; ++d) s += static_cast<double>(q[t][hh * D + d]) * k[j][g * D + d];
          scores[j] = static_cast<float>(s / std::sqrt(static_cast<double>(D)));
        }
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows, and the
        // ratios stay the same.
        const float mx = *std::max_element(scores.begin(), scores.end());
        double sum = 0.0;
        // The inner assignment leaves the exponential in scores; the division by sum follows where
        // the values are mixed.
        for (float& s : scores) sum += (s = std::exp(s - mx));
        for (std::size_t j = 0; j <= t; ++j)
          for (std::size_t d = 0; d < D; ++d) ctx[hh * D + d] += static_cast<float>(scores[j] / sum) * v[j][g * D + d];
      }
      const Vec o = matvec(m.t(b + "attn_output.weight"), ctx, E);
      for (std::size_t i = 0; i < E; ++i) x[t][i] += o[i];
      const Vec h = rms(x[t], m.t(b + "ffn_norm.weight"), eps);
      Vec f(E, 0.0f);
      if (!moe) {
        // ggml lists the row length first, so ne[1] is the number of rows, here the width of the
        // feed-forward layer.
        const std::size_t F = ggml_get_tensor(m.ctx, (b + "ffn_gate.weight").c_str())->ne[1];
        const Vec g1 = matvec(m.t(b + "ffn_gate.weight"), h, F), u = matvec(m.t(b + "ffn_up.weight"), h, F);
        Vec a(F);
        for (std::size_t i = 0; i < F; ++i) a[i] = silu(g1[i]) * u[i];
        f = matvec(m.t(b + "ffn_down.weight"), a, E);
      } else {
        const std::size_t F = ggml_get_tensor(m.ctx, (b + "ffn_gate_exps.weight").c_str())->ne[1];
        Vec p = matvec(m.t(b + "ffn_gate_inp.weight"), h, n_exp);
        const float mx = *std::max_element(p.begin(), p.end());
        float sum = 0.0f;
        for (float& z : p) sum += (z = std::exp(z - mx));
        for (float& z : p) z /= sum;
        std::vector<std::size_t> order(n_exp);
        std::iota(order.begin(), order.end(), 0);
        // The sort is stable and descending, so equal probabilities keep the order set by iota.
        // With a zero router, six experts tie at 1/6 and experts 0, 1 and 2 are taken.
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b2) { return p[b2] < p[a]; });
        float chosen = 0.0f;
        // Dividing by this sum makes the used weights add up to 1: three experts at 1/6 give 0.5,
        // so each counts for 1/3.
        for (std::size_t j = 0; j < k_used; ++j) chosen += p[order[j]];
        for (std::size_t j = 0; j < k_used; ++j) {
          const std::size_t e = order[j];
          // The experts' matrices lie one after another in a single tensor, so expert e starts e *
          // F * E floats in.
          const Vec g1 = matvec(m.t(b + "ffn_gate_exps.weight") + e * F * E, h, F);
          const Vec u = matvec(m.t(b + "ffn_up_exps.weight") + e * F * E, h, F);
          Vec a(F);
          for (std::size_t i = 0; i < F; ++i) a[i] = silu(g1[i]) * u[i];
          const Vec y = matvec(m.t(b + "ffn_down_exps.weight") + e * E * F, a, E);
          for (std::size_t i = 0; i < E; ++i) f[i] += y[i] * (p[e] / chosen);
        }
      }
      for (std::size_t i = 0; i < E; ++i) x[t][i] += f[i];
    }
  }
  Vec last = rms(x[T - 1], m.t("output_norm.weight"), eps);
  if (!head) return last;
  // Without an output tensor the embedding table serves as the head, one row per vocabulary entry.
  const float* out = m.has("output.weight") ? m.t("output.weight") : m.t("token_embd.weight");
  const std::size_t vocab = ggml_get_tensor(m.ctx, "token_embd.weight")->ne[1];
  return matvec(out, last, vocab);
}

// Largest absolute difference divided by the largest magnitude in b, the reference. The scale
// starts at 1e-6 so that an all-zero b does not divide by zero. For a = {1, 2} and b = {1, 2.5}
// the result is 0.5 / 2.5 = 0.2. Different lengths are recorded as a failure and only the common
// part is compared.
float max_relative_difference(const Vec& a, const Vec& b) {
  EXPECT_EQ(a.size(), b.size());
  float scale = 1e-6f, d = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    scale = std::max(scale, std::fabs(b[i]));
    d = std::max(d, std::fabs(a[i] - b[i]));
  }
  return d / scale;
}

TEST(LocalModelReference, DenseAndMoeMatchAHostComputation) {
  test::TempDir tmp;
  struct Variant {
    bool moe, tied, zero_router;
  };
  for (auto [moe, tied, zero_router] : {Variant{false, false, false}, Variant{false, true, false},
                                        Variant{true, false, false}, Variant{true, true, false},
                                        Variant{true, false, true}}) {
    {
      kiv::testing::TinyModelOptions o;
      o.moe = moe;
      o.architecture = moe ? "qwen3moe" : "qwen3";
      o.with_output = !tied;
      o.n_head = 8;
      o.n_head_kv = 2;
      o.n_expert = 6;
      o.n_expert_used = 3;
      o.rope_base = 1000.0f;
      // A router of zeros ties every expert: the lowest k are chosen.
      o.zero_router = zero_router;
      // The three flags name the directory, for example 101 for the zero-router variant, so no
      // variant overwrites another.
      const auto dir = tmp / (std::to_string(moe) + std::to_string(tied) + std::to_string(zero_router));
      kiv::testing::write_tiny_model(dir, o);
      auto model = load_gguf_model(dir, LocalDevice::cpu);
      const Ids ids = model->encode_text("hello world <think>ab abab 12");
      const HostModel host(dir / "model.gguf", moe ? "qwen3moe" : "qwen3");
      EXPECT_LT(max_relative_difference(model->forward(ids, 0), host_forward(host, ids, true)), 1e-4f)
          << (moe ? "moe" : "dense") << (tied ? " tied" : "") << (zero_router ? " ties" : "");
    }
  }
}

TEST(LocalModelReference, EmbeddingMatchesAHostComputation) {
  test::TempDir tmp;
  kiv::testing::TinyModelOptions o;
  o.with_output = false;
  // Two query heads share each key/value head here, against four in the test above.
  o.n_head = 6;
  o.n_head_kv = 3;
  kiv::testing::write_tiny_model(tmp / "e", o);
  auto model = load_embedding_model(tmp / "e");
  const HostModel host(tmp / "e" / "model.gguf", "qwen3");
  const Ids ids = tokenize_embedding_input(*model, "abab hello");
  // The reference stops before the output head; scaling to length 1 below gives it the form that
  // embed_forward returns.
  Vec want = host_forward(host, ids, false);
  float norm = 0.0f;
  for (float z : want) norm += z * z;
  for (float& z : want) z /= std::sqrt(norm);
  EXPECT_LT(max_relative_difference(embed_forward(*model, "abab hello"), want), 1e-4f);
}

}  // namespace
}  // namespace kiv::inference
