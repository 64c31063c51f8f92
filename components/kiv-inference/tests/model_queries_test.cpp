#include <gtest/gtest.h>

#include "registry/model_queries.hpp"

namespace kiv::inference {
namespace model_queries_test {

ModelSchema with_limits(std::uint64_t context, std::optional<std::uint64_t> max_output) {
  ModelSchema m;
  m.context_length = context;
  m.max_output_tokens = max_output;
  return m;
}

TEST(ModelQueries, DefaultMaxOutputTokens) {
  const struct {
    std::uint64_t context;
    std::optional<std::uint64_t> max_output;
    std::uint64_t expected;
  } cases[] = {{8192, {}, 4096},   {32768, {}, 8192},  {131072, {}, 32768}, {16384, {}, 4096},
               {200000, {}, 32768}, {0, {}, 4096},     {1000000, 0, 0},     {8192, 128000, 128000}};
  for (const auto& c : cases) EXPECT_EQ(default_max_output_tokens(with_limits(c.context, c.max_output)), c.expected);
}

TEST(ModelQueries, CapabilitiesAndKeyNames) {
  ModelSchema m;
  m.capabilities = {ModelCapability::generate, ModelCapability::tool_use};
  EXPECT_TRUE(model_has_capability(m, ModelCapability::tool_use));
  EXPECT_FALSE(model_has_capability(m, ModelCapability::vision));

  m.source = RemoteApiSource{"e", "K", {"A", "K"}, std::nullopt, ApiProtocol::anthropic};
  EXPECT_EQ(api_key_env_candidates(m), (std::vector<std::string>{"K", "A", "K"}));
  m.source = ProprietarySource{"p", "e", BearerTokenEnv{"T"}, {}};
  EXPECT_EQ(api_key_env_candidates(m), std::vector<std::string>{"T"});
  m.source = ProprietarySource{"p", "e", ApiKeyEnv{"V"}, {}};
  EXPECT_EQ(api_key_env_candidates(m), std::vector<std::string>{"V"});
  m.source = ProprietarySource{"p", "e", OAuth2Pkce{"a", "c", {}}, {}};
  EXPECT_TRUE(api_key_env_candidates(m).empty());
  m.source = OllamaSource{"x"};
  EXPECT_TRUE(api_key_env_candidates(m).empty());

  const struct {
    ModelSource source;
    const char* backend;
  } kinds[] = {{LocalSource{}, "local"},          {MlxSource{}, "local"},         {WhisperCppSource{}, "local"},
               {WindowsSpeechSource{}, "local"},  {VllmMlxSource{}, "local"},     {AppleFoundationModelsSource{}, "local"},
               {RemoteApiSource{}, "remote"},     {OllamaSource{}, "remote"},     {ProprietarySource{}, "remote"},
               {DelegatedSource{}, "remote"}};
  for (const auto& k : kinds) EXPECT_EQ(source_backend_kind(k.source), k.backend) << source_kind_name(k.source);
}

TEST(ModelQueries, RequestCost) {
  CostModel none;
  EXPECT_EQ(estimate_request_cost(none, 1000, 500, 10, 10), 0.0);

  CostModel c;
  c.input_per_mtok = 3.0;
  c.output_per_mtok = 15.0;
  c.cache_read_input_per_mtok = 0.3;
  // Uncached input stops at 0: 1000 - 800 - 300.
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 1000, 0, 800, 300), (0.3 * 800) / 1e6);
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 1'000'000, 1'000'000, 0, 0), 18.0);

  TokenPricingTier tier;
  tier.min_prompt_tokens = 200000;
  tier.prices.input_per_mtok = 6.0;
  tier.prices.cache_write_input_per_mtok = 7.5;  // sets a price the base lacks
  TokenPricingTier later;
  later.min_prompt_tokens = 100000;
  later.prices.input_per_mtok = 4.0;  // applies too, and wins by coming later
  c.pricing_tiers = {tier, later};
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 200000, 0, 0, 100000), (4.0 * 100000 + 7.5 * 100000) / 1e6);
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 199999, 0, 0, 0), 4.0 * 199999 / 1e6);
  c.pricing_tiers = {tier};
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 199999, 0, 0, 0), 3.0 * 199999 / 1e6);
  EXPECT_DOUBLE_EQ(estimate_request_cost(c, 200000, 0, 0, 0), 6.0 * 200000 / 1e6);
}

}  // namespace
}  // namespace kiv::inference
