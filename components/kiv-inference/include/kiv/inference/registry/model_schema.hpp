// ModelSchema: the description of one model (identity, capabilities, limits,
// size, speed, price, source, honoured request parameters, benchmarks, trust),
// with its nested records and enumerations and their JSON reading rules.
//
// A record is read from a JSON object (members matched exactly, unknown members
// skipped, a member given twice refused when read from text) or from an array
// of its fields in declaration order; `TokenPricingTier` is an object only, its
// four prices standing beside `min_prompt_tokens`. Enumerations are read from
// their JSON names ("tool_use"), never from the variant names ("ToolUse") that
// diagnostics print. The system never writes schemas; the writer here exists
// for tools and benchmarks and writes every member (absent ones as null), which
// reads back to the same value.
//
// `available` and `ready` are runtime flags, not part of the JSON form.
// Plain values; safe to copy and to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/registry/model_source.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::inference {

enum class ModelCapability {
  generate,
  embed,
  rerank,
  classify,
  code,
  reasoning,
  summarize,
  tool_use,
  multi_tool_call,
  vision,
  video_understanding,
  audio_understanding,
  grounding,
  speech_to_text,
  text_to_speech,
  image_generation,
  video_generation,
};
KIV_JSON_DECLARE(ModelCapability);

inline constexpr std::size_t kModelCapabilityCount = 17;
// The JSON name, e.g. "text_to_speech".
std::string_view capability_name(ModelCapability capability) noexcept;
// The variant (display) name used in messages, e.g. "TextToSpeech".
std::string_view capability_display_name(ModelCapability capability) noexcept;

enum class SamplingParam {
  temperature,
  top_p,
  top_k,
  max_tokens,
  stop_sequences,
  frequency_penalty,
  presence_penalty,
  seed,
  response_format,
  extended_thinking,
};
KIV_JSON_DECLARE(SamplingParam);

enum class TrustTier { curated, community };
KIV_JSON_DECLARE(TrustTier);

struct PerformanceEnvelope {
  std::optional<std::uint64_t> latency_p50_ms;
  std::optional<std::uint64_t> latency_p99_ms;
  std::optional<double> tokens_per_second;
  bool operator==(const PerformanceEnvelope&) const = default;
};
KIV_JSON_DECLARE(PerformanceEnvelope);

// One set of prices per million tokens; absent means not priced.
struct TokenPrices {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  bool operator==(const TokenPrices&) const = default;
};
KIV_JSON_DECLARE(TokenPrices);

// Prices that apply from a prompt size on; in JSON the prices stand in the
// tier object itself.
struct TokenPricingTier {
  std::uint64_t min_prompt_tokens = 0;
  TokenPrices prices;
  bool operator==(const TokenPricingTier&) const = default;
};
KIV_JSON_DECLARE(TokenPricingTier);

struct CostModel {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  std::vector<TokenPricingTier> pricing_tiers;
  std::optional<std::uint64_t> size_mb;
  std::optional<std::uint64_t> ram_mb;
  bool operator==(const CostModel&) const = default;
};
KIV_JSON_DECLARE(CostModel);

struct BenchmarkScore {
  std::string name;
  double score = 0.0;
  std::optional<std::string> harness;
  std::optional<std::string> source_url;
  std::optional<std::string> measured_at;
  bool operator==(const BenchmarkScore&) const = default;
};
KIV_JSON_DECLARE(BenchmarkScore);

struct ModelSchema {
  std::string id;
  std::string name;
  std::string provider;
  std::string family;
  std::string version;
  std::vector<ModelCapability> capabilities;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> max_output_tokens;
  std::string param_count;
  std::optional<std::string> quantization;
  PerformanceEnvelope performance;
  CostModel cost;
  ModelSource source;
  std::vector<std::string> tags;
  std::vector<SamplingParam> supported_params;
  std::vector<BenchmarkScore> public_benchmarks;
  TrustTier trust_tier = TrustTier::curated;
  bool deprecated = false;

  // Runtime flags, never read from or written to JSON.
  bool available = false;  // the model can be used now
  bool ready = false;      // the model answers without provisioning or loading first

  bool operator==(const ModelSchema&) const = default;
};
KIV_JSON_DECLARE(ModelSchema);

// Reads a JSON array of schemas, in order; one bad element fails the whole list
// (kiv::json::Error with the position in the text).
std::vector<ModelSchema> read_model_schemas(std::string_view json_text);

}  // namespace kiv::inference
