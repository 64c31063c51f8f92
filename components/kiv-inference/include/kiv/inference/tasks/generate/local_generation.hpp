// Local generation: the generation loop over a local text model (`run_local_generation`), its
// token sampler (`sample_next_token` with its list steps) and the clean-ups of the finished
// text (`truncate_at_stop_sequences`, `split_think_block`).
//
// `LocalTextModel` is what the loop needs of a loaded local model; the GGUF models implement it
// and tests use fakes. A model serves one generation at a time: the loop clears and fills its
// key/value cache, so the caller holds it exclusively for the whole call. The loop blocks its
// thread for the whole generation; from a coroutine, use `generate_on_blocking_pool`.
//
// Failures are thrown as InferenceError: the model's own errors unchanged, the sampler's as
// "inference failed: {step}: {reason}".
//
// The sampler draws from a per-thread generator seeded by the operating system; everything
// else is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/records/request.hpp"
#include "kiv/inference/tasks/generate/chatml.hpp"

namespace kiv::inference {

// A loaded local model as the generation loop drives it. Calls throw InferenceError.
class LocalTextModel {
 public:
  virtual ~LocalTextModel() = default;
  // Empties the key/value caches; the next forward starts at position 0.
  virtual void clear_kv_cache() = 0;
  // The prompt's token ids, special tokens recognised only in markup pieces.
  virtual std::vector<std::uint32_t> encode_prompt(const ChatPrompt& prompt) = 0;
  // The text of the ids, special tokens skipped.
  virtual std::string decode_tokens(std::span<const std::uint32_t> ids) = 0;
  virtual std::optional<std::uint32_t> lookup_token_id(std::string_view token) const = 0;
  // "<|endoftext|>", else "</s>", else none.
  virtual std::optional<std::uint32_t> eos_token_id() const = 0;
  // The logits of the last token; the tokens take the positions from start_pos on.
  virtual std::vector<float> forward(std::span<const std::uint32_t> tokens, std::size_t start_pos) = 0;
  // How many positions the model can attend over (its rotary table or context length).
  virtual std::size_t max_positions() const = 0;
};

struct LocalGeneration {
  std::string text;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> ttft_ms;
  bool operator==(const LocalGeneration&) const = default;
};

// The local token window and the prompt budget: 32768 - min(max_tokens, 8192).
inline constexpr std::uint64_t kLocalTokenWindow = 32768;
std::uint64_t local_prompt_budget(std::uint64_t max_tokens);

// Runs one generation: renders the request with chatml_conversation, encodes it, feeds it in one
// forward pass, then one pass per sampled token until an end token, a stop text, max_tokens or
// the end of the model's room (the 32768 window or its own positions), and returns the cleaned
// text. A prompt longer than the budget keeps its last tokens (noted on standard error).
LocalGeneration run_local_generation(const GenerateRequest& request, LocalTextModel& model);
// The same on the blocking pool, off the runtime's workers; the caller holds the model exclusively
// until it completes. Awaited on a worker of an AsyncRuntime.
boost::asio::awaitable<LocalGeneration> generate_on_blocking_pool(GenerateRequest request, LocalTextModel& model);

// ---- Sampler ----------------------------------------------------------------

struct ScoredPair {
  std::uint64_t index = 0;
  float score = 0.0f;
  bool operator==(const ScoredPair&) const = default;
};
bool compare_scored_pairs_desc(const ScoredPair& a, const ScoredPair& b);
bool compare_by_probability_desc(std::span<const float> probabilities, std::uint64_t a, std::uint64_t b);
std::vector<ScoredPair> enumerate_scored_pairs(std::span<const float> scores);
std::vector<float> softmax_probabilities(std::span<const float> scores);
std::vector<std::uint64_t> token_index_list(std::uint64_t n);

// The next token from the logits of the last position (temperature <= 0: the argmax).
std::uint32_t sample_next_token(std::span<const float> logits, const GenerateParams& params);
// The same with r, the uniform draw from [0, 1), given.
std::uint32_t sample_next_token_with(std::span<const float> logits, const GenerateParams& params, float r);

// ---- Clean-ups --------------------------------------------------------------

std::string truncate_at_stop_sequences(std::string_view text, const std::vector<std::string>& stops);
std::string split_think_block(std::string_view text, ThinkingMode thinking);

}  // namespace kiv::inference
