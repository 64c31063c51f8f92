/*
 * Runs one generation on a local model, from the request to the cleaned answer. The prompt is
 * encoded and cut to a token budget, then forward passes alternate with sampling until an end
 * token, a stop sequence, max_tokens or the lack of room ends the loop. The random draw sits in a
 * thin wrapper, so the sampler itself is deterministic for a given r. The model's cache carries
 * state from pass to pass, so two generations must not use one model at the same time.
 */
#include "kiv/inference/tasks/generate/local_generation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {
namespace {

constexpr std::uint64_t kMaxReserved = 8192;

// Keeps the upper 24 of 32 random bits, which a float holds exactly, and divides by 2^24. The
// largest result is 16777215/16777216, so 1.0 is not reached. Each thread seeds its own generator
// once, so no lock is needed.
float uniform_draw() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
}

[[noreturn]] void sampler_error(std::string_view step, std::string_view reason) {
  throw InferenceError::inference_failed(fmt::format("{}: {}", step, reason));
}

}  // namespace

// Reserves room for the answer, but at most kMaxReserved: max_tokens 32 reserves 32, 20000
// reserves 8192. The subtraction is unsigned, so the window must not be smaller than kMaxReserved.
std::uint64_t local_prompt_budget(std::uint64_t max_tokens) {
  return kLocalTokenWindow - std::min(max_tokens, kMaxReserved);
}

// ---- Sampler ----------------------------------------------------------------

bool compare_scored_pairs_desc(const ScoredPair& a, const ScoredPair& b) { return b.score < a.score; }

bool compare_by_probability_desc(std::span<const float> probabilities, std::uint64_t a, std::uint64_t b) {
  return probabilities[b] < probabilities[a];
}

std::vector<ScoredPair> enumerate_scored_pairs(std::span<const float> scores) {
  std::vector<ScoredPair> pairs;
  pairs.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) pairs.push_back({i, scores[i]});
  return pairs;
}

// Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: scores 1000 and
// 1000 give 1 and 1, then 0.5 each.
std::vector<float> softmax_probabilities(std::span<const float> scores) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : scores) m = std::fmax(m, x);  // a NaN operand yields the other one
  std::vector<float> e(scores.size());
  float s = -0.0f;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    e[i] = std::exp(scores[i] - m);
    s += e[i];
  }
  for (float& p : e) p = p / s;
  return e;
}

// Starts in index order, so a stable sort leaves equal probabilities with the lower token id
// first.
std::vector<std::uint64_t> token_index_list(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

std::uint32_t sample_next_token_with(std::span<const float> logits, const GenerateParams& params, float r) {
  if (logits.empty()) sampler_error("argmax", "empty logits");
  // Written as a negation so that a NaN temperature takes the greedy branch too, as do zero and
  // negative ones.
  if (!(params.temperature > 0.0)) {
    // The first largest value; NaNs never win.
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
      if (logits[i] > logits[best] || std::isnan(logits[best])) best = i;
    return static_cast<std::uint32_t>(best);
  }
  const float scale = static_cast<float>(1.0 / params.temperature);
  std::vector<float> scores(logits.begin(), logits.end());
  for (float& x : scores) x = x * scale + 0.0f;
  const std::size_t n = scores.size();

  // 0 turns the filter off. The upper bound also keeps the index into pairs in range. A score set
  // to minus infinity gets probability 0 in the softmax.
  if (params.top_k > 0 && params.top_k < n) {
    auto pairs = enumerate_scored_pairs(scores);
    std::stable_sort(pairs.begin(), pairs.end(), compare_scored_pairs_desc);
    const float threshold = pairs[params.top_k].score;
    for (float& x : scores)
      if (x < threshold) x = -std::numeric_limits<float>::infinity();
  }
  auto p = softmax_probabilities(scores);
  if (params.top_p < 1.0) {
    auto order = token_index_list(n);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return compare_by_probability_desc(p, a, b); });
    const float top_p = static_cast<float>(params.top_p);
    float cumulative = 0.0f;
    std::size_t keep = n;
    for (std::size_t i = 0; i < n; ++i) {
      cumulative += p[order[i]];
      // The token that crosses top_p is kept. With 0.5, 0.3, 0.2 and top_p 0.7 the sum passes at
      // 0.8, so two tokens stay and are rescaled to 0.625 and 0.375.
      if (cumulative > top_p) {
        keep = i + 1;
        break;
      }
    }
    std::vector<bool> kept(n, false);
    for (std::size_t i = 0; i < keep; ++i) kept[order[i]] = true;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept[i]) p[i] = 0.0f;
      sum += p[i];
    }
    if (sum > 0.0f)
      for (float& x : p) x /= sum;
  }
  float cumulative = 0.0f;
  // Walks the cumulative sum in token order: with 0.625 and 0.375, r = 0.7 passes over the first
  // token and picks the second.
  for (std::size_t i = 0; i < n; ++i) {
    cumulative += p[i];
    // A token without probability is never drawn, not even by r = 0.
    if (p[i] > 0.0f && r <= cumulative) return static_cast<std::uint32_t>(i);
  }
  // Reached when rounding leaves the total just below r; the most probable token is taken, the
  // last one on a tie.
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] >= p[best]) best = i;
  return static_cast<std::uint32_t>(best);
}

std::uint32_t sample_next_token(std::span<const float> logits, const GenerateParams& params) {
  // Greedy sampling ignores r, so no random number is drawn for it.
  return sample_next_token_with(logits, params, params.temperature > 0.0 ? uniform_draw() : 0.0f);
}

// ---- Clean-ups --------------------------------------------------------------

std::string truncate_at_stop_sequences(std::string_view text, const std::vector<std::string>& stops) {
  // The earliest match of any stop wins. A missing stop yields npos, the largest value, which min
  // ignores; an empty one would match at 0 and erase the text.
  std::size_t cut = text.size();
  for (const auto& stop : stops) {
    if (stop.empty()) continue;
    cut = std::min(cut, text.find(stop));
  }
  return std::string(text.substr(0, cut));
}

std::string split_think_block(std::string_view text, ThinkingMode thinking) {
  if (thinking == ThinkingMode::on) return std::string(text);
  constexpr std::string_view close = "</think>";
  // No opening tag is required: everything up to the first closing tag is dropped.
  if (auto at = text.find(close); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + close.size());
    // Leading Unicode white space goes.
    while (!rest.empty()) {
      const auto d = base::utf8::decode(rest, 0);
      if (!d.valid || !base::utf8::is_white_space(d.code_point)) break;
      rest.remove_prefix(d.length);
    }
    return std::string(rest);
  }
  if (text.find("<think>") != std::string_view::npos) {
    base::diag::warn("kiv_inference::tasks::generate",
                     "model output opened <think> but never closed it \u2014 likely truncated by max_tokens; "
                     "returning empty text. Increase max_tokens, or set thinking=off to suppress the reasoning "
                     "phase.",
                     {{"raw_len", static_cast<std::uint64_t>(text.size())}});
    return {};
  }
  return std::string(text);
}

// ---- Generation loop --------------------------------------------------------

LocalGeneration run_local_generation(const GenerateRequest& request, LocalTextModel& model) {
  const auto started = std::chrono::steady_clock::now();
  const GenerateParams& params = request.params;
  // The prompt is fed from position 0, so entries of an earlier generation must be gone first.
  model.clear_kv_cache();
  const ChatPrompt prompt = chatml_conversation(request);
  std::vector<std::uint32_t> tokens = model.encode_prompt(prompt);
  const auto eos = model.eos_token_id();
  const auto im_end = model.lookup_token_id("<|im_end|>");
  LocalGeneration out;
  if (tokens.empty()) return out;

  // The room: the local window, or less when the model's own positions end sooner.
  const std::uint64_t room = std::min<std::uint64_t>(kLocalTokenWindow, model.max_positions());
  const std::uint64_t max_tokens = params.max_tokens.value;
  std::uint64_t budget = local_prompt_budget(max_tokens);
  // A shorter model keeps one position free for the answer: with 2048 positions the prompt gets at
  // most 2047 tokens.
  if (room < kLocalTokenWindow) budget = std::min(budget, room > 1 ? room - 1 : 1);
  if (tokens.size() > budget) {
    std::fprintf(stderr, "[kiv-inference] truncating prompt from %zu to %llu tokens (context_length=%llu)\n",
                 tokens.size(), static_cast<unsigned long long>(budget),
                 static_cast<unsigned long long>(std::min<std::uint64_t>(room, kLocalTokenWindow)));
    // Drops the oldest tokens, so the end of the prompt with the open assistant turn survives.
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(budget));
  }
  const std::uint64_t prompt_tokens = tokens.size();
  out.prompt_tokens = prompt_tokens;

  auto logits = model.forward(tokens, 0);
  std::uint32_t current = sample_next_token(logits, params);
  out.ttft_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  // Either end token may be missing from the vocabulary; a missing one matches nothing.
  auto is_end = [&](std::uint32_t id) { return (eos && id == *eos) || (im_end && id == *im_end); };
  auto hits_stop = [&](std::string_view text) {
    return std::any_of(params.stop.begin(), params.stop.end(), [&](const std::string& stop) {
      return !stop.empty() && text.find(stop) != std::string_view::npos;
    });
  };
  const bool check_stops =
      std::any_of(params.stop.begin(), params.stop.end(), [](const std::string& s) { return !s.empty(); });
  std::vector<std::uint32_t> generated;
  for (std::uint64_t i = 0; i < max_tokens; ++i) {
    if (is_end(current)) break;
    generated.push_back(current);
    // Decodes the whole answer so far, because a stop sequence can span several tokens. The token
    // that completes it still counts in completion_tokens.
    if (check_stops && hits_stop(model.decode_tokens(generated))) break;
    // A prompt of 10 tokens fills positions 0 to 9, so the first generated token goes to 10.
    const std::uint64_t position = prompt_tokens + i;
    if (position >= room) break;  // no room left for another position: keep what was generated
    if (i + 1 == max_tokens) break;  // the token this pass would sample is never kept
    logits = model.forward(std::span<const std::uint32_t>(&current, 1), position);
    current = sample_next_token(logits, params);
  }
  out.completion_tokens = generated.size();
  const std::string text = model.decode_tokens(generated);
  // Stops are cut first, so a stop sequence inside the reasoning removes the closing tag, and the
  // text comes back empty unless thinking is on.
  out.text = split_think_block(truncate_at_stop_sequences(text, params.stop), params.thinking);
  return out;
}

boost::asio::awaitable<LocalGeneration> generate_on_blocking_pool(GenerateRequest request, LocalTextModel& model) {
  auto job = [request = std::move(request), &model] { return run_local_generation(request, model); };
  co_return co_await base::run_blocking(std::move(job));
}

}  // namespace kiv::inference
