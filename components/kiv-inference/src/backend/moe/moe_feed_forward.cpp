#include <ggml.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "backend/dense/qwen3_model.hpp"

namespace kiv::inference::detail {
namespace {

// Stable top-k of each row of src[0] (F32 [E, n]) into dst (I32 [k, n]): the k largest values,
// equal values in ascending index order.
void stable_top_k(ggml_tensor* dst, int ith, int, void*) {
  if (ith != 0) return;
  const ggml_tensor* src = dst->src[0];
  const std::int64_t e = src->ne[0], k = dst->ne[0];
  std::vector<std::int32_t> order(static_cast<std::size_t>(e));
  for (std::int64_t row = 0; row < dst->ne[1]; ++row) {
    const auto* p = reinterpret_cast<const float*>(static_cast<const char*>(src->data) + row * src->nb[1]);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return p[b] < p[a]; });
    auto* out = reinterpret_cast<std::int32_t*>(static_cast<char*>(dst->data) + row * dst->nb[1]);
    std::copy_n(order.begin(), k, out);
  }
}

}  // namespace

// The sparse mixture of experts of one block for the tokens in cur ([n_embd, n]): the router's
// softmax over the experts, the k best per token (ties to the lower expert), their weights
// renormalised to sum 1, and the chosen experts' gated MLPs multiplied straight from their
// stored (quantized) tensors, weighted and summed.
ggml_tensor* moe_feed_forward(ggml_context* ctx, const Qwen3Layer& l, const Qwen3Config& c, ggml_tensor* cur,
                              std::int64_t n) {
  const std::int64_t e = c.n_expert, k = c.n_expert_used, n_embd = c.n_embd;
  ggml_tensor* probs = ggml_soft_max(ctx, ggml_mul_mat(ctx, l.router, cur));  // [E, n]
  ggml_tensor* args[] = {probs};
  ggml_tensor* selected = ggml_custom_4d(ctx, GGML_TYPE_I32, k, n, 1, 1, args, 1, stable_top_k, 1, nullptr);
  ggml_tensor* weights = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, e, n), selected);  // [1, k, n]
  weights = ggml_reshape_2d(ctx, weights, k, n);
  weights = ggml_div(ctx, weights, ggml_sum_rows(ctx, weights));
  weights = ggml_reshape_3d(ctx, weights, 1, k, n);
  ggml_tensor* x = ggml_reshape_3d(ctx, cur, n_embd, 1, n);
  ggml_tensor* g = ggml_mul_mat_id(ctx, l.gate_exps, x, selected);  // [F, k, n]
  ggml_tensor* u = ggml_mul_mat_id(ctx, l.up_exps, x, selected);
  ggml_tensor* y = ggml_mul_mat_id(ctx, l.down_exps, ggml_swiglu_split(ctx, g, u), selected);  // [n_embd, k, n]
  y = ggml_mul(ctx, y, weights);
  ggml_tensor* sum = nullptr;
  for (std::int64_t j = 0; j < k; ++j) {
    ggml_tensor* slice = ggml_view_2d(ctx, y, n_embd, n, y->nb[2], static_cast<std::size_t>(j) * y->nb[1]);
    sum = sum ? ggml_add(ctx, sum, slice) : slice;
  }
  return k == 1 ? ggml_cont(ctx, sum) : sum;
}

}  // namespace kiv::inference::detail
