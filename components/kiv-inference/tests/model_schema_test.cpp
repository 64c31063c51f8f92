#include <gtest/gtest.h>

#include <string>

#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::inference {
namespace model_schema_test {

using kiv::json::read;
using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// A minimal row; `extra` is spliced in before the closing brace.
std::string row(const std::string& extra = "", const std::string& capabilities = R"(["generate"])",
                const std::string& context_length = "8192", const std::string& id = "m") {
  return R"({"id":")" + id + R"(","name":"M","provider":"p","family":"f","capabilities":)" + capabilities +
         R"(,"context_length":)" + context_length + R"(,"source":{"type":"windows_speech"})" + extra + "}";
}

TEST(ModelSchema, DefaultsOfARowWithoutOptionalMembers) {
  const ModelSchema s = read<ModelSchema>(row());
  EXPECT_EQ(s.version, "");
  EXPECT_FALSE(s.max_output_tokens.has_value());
  EXPECT_FALSE(s.quantization.has_value());
  EXPECT_EQ(s.param_count, "");
  EXPECT_EQ(s.trust_tier, TrustTier::curated);
  EXPECT_FALSE(s.deprecated);
  EXPECT_EQ(s.performance, PerformanceEnvelope{});
  EXPECT_EQ(s.cost, CostModel{});
  EXPECT_TRUE(s.tags.empty() && s.supported_params.empty() && s.public_benchmarks.empty());
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(kiv::json::write(s),
            R"({"id":"m","name":"M","provider":"p","family":"f","version":"","capabilities":["generate"],)"
            R"("context_length":8192,"max_output_tokens":null,"param_count":"","quantization":null,)"
            R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
            R"("cost":{"input_per_mtok":null,"output_per_mtok":null,"cache_read_input_per_mtok":null,)"
            R"("cache_write_input_per_mtok":null,"pricing_tiers":[],"size_mb":null,"ram_mb":null},)"
            R"("source":{"type":"windows_speech"},"tags":[],"supported_params":[],"public_benchmarks":[],)"
            R"("trust_tier":"curated","deprecated":false})");
}

TEST(ModelSchema, MembersRead) {
  const ModelSchema s = read<ModelSchema>(row(
      R"(,"quantization":null,"performance":[120],"notes":{"a":[1,2]},"capabilities2":1,)"
      R"("cost":{"pricing_tiers":[{"min_prompt_tokens":200000,"input_per_mtok":6,"output_per_mtok":null}]},)"
      R"("supported_params":["temperature",{"extended_thinking":null}],"trust_tier":{"community":null},)"
      R"("public_benchmarks":[["b",0.5,null,"u"]],"max_output_tokens":0,"deprecated":true)"));
  EXPECT_FALSE(s.quantization.has_value());
  EXPECT_EQ(s.performance.latency_p50_ms, 120u);
  EXPECT_FALSE(s.performance.tokens_per_second.has_value());
  ASSERT_EQ(s.cost.pricing_tiers.size(), 1u);
  EXPECT_EQ(s.cost.pricing_tiers[0].min_prompt_tokens, 200000u);
  EXPECT_EQ(s.cost.pricing_tiers[0].prices.input_per_mtok, 6.0);
  EXPECT_FALSE(s.cost.pricing_tiers[0].prices.output_per_mtok.has_value());
  EXPECT_EQ(s.supported_params, (std::vector<SamplingParam>{SamplingParam::temperature, SamplingParam::extended_thinking}));
  EXPECT_EQ(s.trust_tier, TrustTier::community);
  ASSERT_EQ(s.public_benchmarks.size(), 1u);
  EXPECT_EQ(s.public_benchmarks[0].source_url, "u");
  EXPECT_FALSE(s.public_benchmarks[0].measured_at.has_value());
  EXPECT_EQ(s.max_output_tokens, 0u);
  EXPECT_TRUE(s.deprecated);
  // An integer where a float is wanted reads as that float.
  EXPECT_EQ(read<PerformanceEnvelope>(R"({"tokens_per_second":80})").tokens_per_second, 80.0);
  // The unknown member reads as if it were not there.
  EXPECT_EQ(read<ModelSchema>(row(R"(,"notes":{"a":[1,2]})")), read<ModelSchema>(row()));
  EXPECT_EQ(read<ModelSchema>(row("", R"([{"generate":null}])")).capabilities,
            std::vector<ModelCapability>{ModelCapability::generate});
}

TEST(ModelSchema, NestedRecordRoundTrips) {
  expect_round_trips<PerformanceEnvelope>({
      {"[]", R"({"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null})"},
      {"[120]", R"({"latency_p50_ms":120,"latency_p99_ms":null,"tokens_per_second":null})"},
      {R"({"tokens_per_second":80})", R"({"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":80.0})"},
  });
  expect_round_trips<CostModel>({
      {"[5.0,25.0]",
       R"({"input_per_mtok":5.0,"output_per_mtok":25.0,"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"pricing_tiers":[],"size_mb":null,"ram_mb":null})"},
      {R"({"size_mb":0,"ram_mb":0,"pricing_tiers":[{"cache_read_input_per_mtok":-1.5,"min_prompt_tokens":1}]})",
       R"({"input_per_mtok":null,"output_per_mtok":null,"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"pricing_tiers":[{"min_prompt_tokens":1,"input_per_mtok":null,"output_per_mtok":null,"cache_read_input_per_mtok":-1.5,"cache_write_input_per_mtok":null}],"size_mb":0,"ram_mb":0})"},
  });
  expect_round_trips<BenchmarkScore>({
      {R"(["kiv-judged",1])", R"({"name":"kiv-judged","score":1.0,"harness":null,"source_url":null,"measured_at":null})"},
  });
}

TEST(ModelSchema, Refusals) {
  expect_failures<ModelSchema>({
      {row(R"(,"version":null)").c_str(), "invalid type: unit value, expected a string"},
      {row("", R"(["generate"])", "8192.0").c_str(), "invalid type: floating point `8192.0`, expected u64"},
      {R"({"context_length":-1})", "invalid value: integer `-1`, expected u64"},
      {row("", R"(["Generate"])").c_str(),
       "unknown variant `Generate`, expected one of `generate`, `embed`, `rerank`, `classify`, `code`, `reasoning`, "
       "`summarize`, `tool_use`, `multi_tool_call`, `vision`, `video_understanding`, `audio_understanding`, "
       "`grounding`, `speech_to_text`, `text_to_speech`, `image_generation`, `video_generation`"},
      {row("", R"([{"generate":1}])").c_str(), "invalid type: integer `1`, expected unit"},
      {row(R"(,"trust_tier":"Curated")").c_str(), "unknown variant `Curated`, expected `curated` or `community`"},
      {row(R"(,"deprecated":null)").c_str(), "invalid type: unit value, expected a boolean"},
      {R"({"id":"m","name":"M","provider":"p","family":"f","capabilities":[],"context_length":1})", "missing field `source`"},
      {R"(["m","M","p","f"])", "invalid length 5, expected struct ModelSchema with 18 elements"},
      {row(R"(,"public_benchmarks":[["x"]])").c_str(), "invalid length 1, expected struct BenchmarkScore with 5 elements"},
      {row(R"(,"cost":{"pricing_tiers":[{"input_per_mtok":1}]})").c_str(), "missing field `min_prompt_tokens`"},
      {row(R"(,"cost":{"pricing_tiers":[[1]]})").c_str(), "invalid type: sequence, expected struct TokenPricingTier"},
      {row(R"(,"tags":"builtin")").c_str(), "invalid type: string \"builtin\", expected a sequence"},
      // A member given twice is refused when read from text.
      {R"({"id":"a","id":"b"})", "duplicate field `id`", true},
      {row(R"(,"cost":{"pricing_tiers":[{"min_prompt_tokens":1,"output_per_mtok":1,"output_per_mtok":2}]})").c_str(),
       "duplicate field `output_per_mtok`", true},
  });
  // A capability read into a generic value first: "string or map", "map with a single key".
  EXPECT_THROW((void)kiv::json::from_value<ModelCapability>(kiv::json::parse("3")), kiv::json::Error);
  try {
    (void)kiv::json::from_value<ModelCapability>(kiv::json::parse(R"({"generate":null,"embed":null})"));
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "invalid value: map, expected map with a single key");
  }
}

TEST(ModelSchema, ListsAndNames) {
  const auto list = read_model_schemas("[" + row() + "," + row("", "[]", "1", "n") + "]");
  EXPECT_THROW((void)read_model_schemas("[" + row() + R"(,{"id":"x"}])"), kiv::json::Error);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "n");
  EXPECT_EQ(capability_name(ModelCapability::text_to_speech), "text_to_speech");
  EXPECT_EQ(capability_display_name(ModelCapability::text_to_speech), "TextToSpeech");
  EXPECT_EQ(capability_display_name(ModelCapability::tool_use), "ToolUse");
  EXPECT_EQ(capability_display_name(ModelCapability::video_generation), "VideoGeneration");
}

}  // namespace
}  // namespace kiv::inference
