// Record descriptions of the model schema and its nested records.
#include "kiv/inference/registry/model_schema.hpp"

#include <array>

#include "kiv/json/record.hpp"

namespace kiv::inference {

// These strings are the spelling used in model documents. The same spellings stand again in
// `kCapabilityNames`, so a new or renamed capability has to be changed in both places or reading
// and `capability_name` will disagree.
KIV_JSON_DEFINE_ENUM(ModelCapability, "ModelCapability",
                     {ModelCapability::generate, "generate"},
                     {ModelCapability::embed, "embed"},
                     {ModelCapability::rerank, "rerank"},
                     {ModelCapability::classify, "classify"},
                     {ModelCapability::code, "code"},
                     {ModelCapability::reasoning, "reasoning"},
                     {ModelCapability::summarize, "summarize"},
                     {ModelCapability::tool_use, "tool_use"},
                     {ModelCapability::multi_tool_call, "multi_tool_call"},
                     {ModelCapability::vision, "vision"},
                     {ModelCapability::video_understanding, "video_understanding"},
                     {ModelCapability::audio_understanding, "audio_understanding"},
                     {ModelCapability::grounding, "grounding"},
                     {ModelCapability::speech_to_text, "speech_to_text"},
                     {ModelCapability::text_to_speech, "text_to_speech"},
                     {ModelCapability::image_generation, "image_generation"},
                     {ModelCapability::video_generation, "video_generation"});

namespace {
// Pairs the two spellings of one capability: `json` is the document form, such as "tool_use", and
// `display` is the form for people, such as "ToolUse".
struct CapabilityNames {
  std::string_view json;
  std::string_view display;
};
// A row is found by the numeric value of its enumerator, so rows must stand in the order in which
// ModelCapability declares its values, starting at 0 without gaps. The array size catches a
// surplus row at compile time, but a missing row would leave an empty pair at the end, and swapped
// rows would compile and return wrong names.
constexpr std::array<CapabilityNames, kModelCapabilityCount> kCapabilityNames = {{
    {"generate", "Generate"},
    {"embed", "Embed"},
    {"rerank", "Rerank"},
    {"classify", "Classify"},
    {"code", "Code"},
    {"reasoning", "Reasoning"},
    {"summarize", "Summarize"},
    {"tool_use", "ToolUse"},
    {"multi_tool_call", "MultiToolCall"},
    {"vision", "Vision"},
    {"video_understanding", "VideoUnderstanding"},
    {"audio_understanding", "AudioUnderstanding"},
    {"grounding", "Grounding"},
    {"speech_to_text", "SpeechToText"},
    {"text_to_speech", "TextToSpeech"},
    {"image_generation", "ImageGeneration"},
    {"video_generation", "VideoGeneration"},
}};
}  // namespace

// Looks the name up by position without a range check, so the argument must be a declared
// enumerator. The view refers to a string literal and stays valid for the whole run.
std::string_view capability_name(ModelCapability capability) noexcept {
  return kCapabilityNames[static_cast<std::size_t>(capability)].json;
}

// Uses the same row as `capability_name`, with the same precondition and lifetime. The result is
// not the spelling that the JSON reader is given, so it does not belong in a model document.
std::string_view capability_display_name(ModelCapability capability) noexcept {
  return kCapabilityNames[static_cast<std::size_t>(capability)].display;
}

// As with the capabilities, these strings are part of the document format: renaming one means
// changing the documents that use it, whereas the enumerators can be renamed freely in code.
KIV_JSON_DEFINE_ENUM(SamplingParam, "SamplingParam",
                     {SamplingParam::temperature, "temperature"},
                     {SamplingParam::top_p, "top_p"},
                     {SamplingParam::top_k, "top_k"},
                     {SamplingParam::max_tokens, "max_tokens"},
                     {SamplingParam::stop_sequences, "stop_sequences"},
                     {SamplingParam::frequency_penalty, "frequency_penalty"},
                     {SamplingParam::presence_penalty, "presence_penalty"},
                     {SamplingParam::seed, "seed"},
                     {SamplingParam::response_format, "response_format"},
                     {SamplingParam::extended_thinking, "extended_thinking"});

KIV_JSON_DEFINE_ENUM(TrustTier, "TrustTier", {TrustTier::curated, "curated"}, {TrustTier::community, "community"});

// Every member is optional and may end the array form.
KIV_JSON_DEFINE(PerformanceEnvelope, "PerformanceEnvelope",
                field("latency_p50_ms", &PerformanceEnvelope::latency_p50_ms).or_default(),
                field("latency_p99_ms", &PerformanceEnvelope::latency_p99_ms).or_default(),
                field("tokens_per_second", &PerformanceEnvelope::tokens_per_second).or_default());

// Absence has a meaning of its own here and must survive reading. `estimate_request_cost` lets a
// price absent from a tier fall back to the base price, while a price of 0 replaces it.
KIV_JSON_DEFINE(TokenPrices, "TokenPrices",
                field("input_per_mtok", &TokenPrices::input_per_mtok).or_default(),
                field("output_per_mtok", &TokenPrices::output_per_mtok).or_default(),
                field("cache_read_input_per_mtok", &TokenPrices::cache_read_input_per_mtok).or_default(),
                field("cache_write_input_per_mtok", &TokenPrices::cache_write_input_per_mtok).or_default());

// The prices are flattened, so they sit beside the threshold in the same object, as in
// {"min_prompt_tokens": 200000, "input_per_mtok": 4.0}, and not in a nested "prices" object. The
// threshold has no default, since a tier without one could not be matched against a prompt.
KIV_JSON_DEFINE(TokenPricingTier, "TokenPricingTier",
                field("min_prompt_tokens", &TokenPricingTier::min_prompt_tokens),
                flatten(&TokenPricingTier::prices));

// The four base prices are members of CostModel itself and not a nested TokenPrices, so a new kind
// of price has to be added to both records and to `estimate_request_cost`. The order of
// `pricing_tiers` matters, because later matching tiers override earlier ones. The two sizes in
// megabytes play no part in the price of a request.
KIV_JSON_DEFINE(CostModel, "CostModel",
                field("input_per_mtok", &CostModel::input_per_mtok).or_default(),
                field("output_per_mtok", &CostModel::output_per_mtok).or_default(),
                field("cache_read_input_per_mtok", &CostModel::cache_read_input_per_mtok).or_default(),
                field("cache_write_input_per_mtok", &CostModel::cache_write_input_per_mtok).or_default(),
                field("pricing_tiers", &CostModel::pricing_tiers).or_default(),
                field("size_mb", &CostModel::size_mb).or_default(),
                field("ram_mb", &CostModel::ram_mb).or_default());

// Only the name and the score are required. The other members describe where a score comes from
// and may be left out.
KIV_JSON_DEFINE(BenchmarkScore, "BenchmarkScore",
                field("name", &BenchmarkScore::name),
                field("score", &BenchmarkScore::score),
                field("harness", &BenchmarkScore::harness).or_default(),
                field("source_url", &BenchmarkScore::source_url).or_default(),
                field("measured_at", &BenchmarkScore::measured_at).or_default());

// The members without a default must be present in each model record. An absent
// `max_output_tokens` is not the same as 0: absent makes `default_max_output_tokens` derive a
// limit from `context_length`, while 0 is returned as it stands. A record that says nothing about
// `trust_tier` is read as curated, so a community model has to state its tier.
KIV_JSON_DEFINE(ModelSchema, "ModelSchema",
                field("id", &ModelSchema::id),
                field("name", &ModelSchema::name),
                field("provider", &ModelSchema::provider),
                field("family", &ModelSchema::family),
                field("version", &ModelSchema::version).or_default(),
                field("capabilities", &ModelSchema::capabilities),
                field("context_length", &ModelSchema::context_length),
                field("max_output_tokens", &ModelSchema::max_output_tokens).or_default(),
                field("param_count", &ModelSchema::param_count).or_default(),
                field("quantization", &ModelSchema::quantization).or_default(),
                field("performance", &ModelSchema::performance).or_default(),
                field("cost", &ModelSchema::cost).or_default(),
                field("source", &ModelSchema::source),
                field("tags", &ModelSchema::tags).or_default(),
                field("supported_params", &ModelSchema::supported_params).or_default(),
                field("public_benchmarks", &ModelSchema::public_benchmarks).or_default(),
                field("trust_tier", &ModelSchema::trust_tier).default_value(TrustTier::curated),
                field("deprecated", &ModelSchema::deprecated).or_default());

// Expects a list of model records at the top level. Failure is reported by an exception, so a
// caller gets the complete list or nothing. `load_catalog_or_stop` turns that exception into an
// abort for the compiled-in document, and callers that read other text have to handle it
// themselves.
std::vector<ModelSchema> read_model_schemas(std::string_view json_text) {
  return kiv::json::read<std::vector<ModelSchema>>(json_text);
}

}  // namespace kiv::inference
