// Model metadata queries.
#include "registry/model_queries.hpp"

#include <algorithm>
#include <optional>

namespace kiv::inference {

std::uint64_t default_max_output_tokens(const ModelSchema& model) noexcept {
  if (model.max_output_tokens) return *model.max_output_tokens;
  // A context of 64000 tokens gives 16000. One of 8192 would give 2048 and is raised to 4096,
  // while 200000 would give 50000 and is lowered to 32768.
  return std::clamp<std::uint64_t>(model.context_length / 4, 4096, 32768);
}

bool model_has_capability(const ModelSchema& model, ModelCapability capability) noexcept {
  return std::find(model.capabilities.begin(), model.capabilities.end(), capability) != model.capabilities.end();
}

std::vector<std::string> api_key_env_candidates(const ModelSchema& model) {
  std::vector<std::string> names;
  if (const auto* remote = std::get_if<RemoteApiSource>(&model.source)) {
    names.push_back(remote->api_key_env);
    // The single name goes in first because the order is the order of preference. Neither empty
    // names nor duplicates are filtered out here.
    names.insert(names.end(), remote->api_key_envs.begin(), remote->api_key_envs.end());
  } else if (const auto* proprietary = std::get_if<ProprietarySource>(&model.source)) {
    // OAuth2Pkce matches neither branch, so a source that uses it yields an empty list, which
    // callers have to accept.
    if (const auto* key = std::get_if<ApiKeyEnv>(&proprietary->auth)) names.push_back(key->env_var);
    else if (const auto* bearer = std::get_if<BearerTokenEnv>(&proprietary->auth)) names.push_back(bearer->env_var);
  }
  return names;
}

double estimate_request_cost(const CostModel& cost, std::uint64_t prompt_tokens, std::uint64_t output_tokens,
                             std::uint64_t cache_read_tokens, std::uint64_t cache_write_tokens) noexcept {
  // This initialisation is positional, so it relies on TokenPrices declaring input, output, cache
  // read and cache write in that order.
  TokenPrices prices{cost.input_per_mtok, cost.output_per_mtok, cost.cache_read_input_per_mtok,
                     cost.cache_write_input_per_mtok};
  for (const TokenPricingTier& tier : cost.pricing_tiers) {
    // The bound is inclusive, and a matching tier reprices the whole request, not just the tokens
    // above the bound. Tiers are not sorted here, so the order in the document decides which one
    // wins.
    if (tier.min_prompt_tokens > prompt_tokens) continue;
    // The test is for presence, not for a value above zero: a tier price of 0 makes these tokens
    // free, while an absent one keeps the price found so far.
    if (tier.prices.input_per_mtok) prices.input_per_mtok = tier.prices.input_per_mtok;
    if (tier.prices.output_per_mtok) prices.output_per_mtok = tier.prices.output_per_mtok;
    if (tier.prices.cache_read_input_per_mtok) prices.cache_read_input_per_mtok = tier.prices.cache_read_input_per_mtok;
    if (tier.prices.cache_write_input_per_mtok)
      prices.cache_write_input_per_mtok = tier.prices.cache_write_input_per_mtok;
  }
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // With 1000 prompt tokens, 300 read from the cache and 200 written to it, 500 are charged at the
  // input price. The clamp keeps an unsigned difference from wrapping to a huge count when the
  // cache counts exceed the prompt.
  const std::uint64_t uncached = minus(minus(prompt_tokens, cache_read_tokens), cache_write_tokens);
  auto term = [](const std::optional<double>& price, std::uint64_t count) {
    return price ? *price * static_cast<double>(count) : 0.0;
  };
  return (term(prices.input_per_mtok, uncached) + term(prices.output_per_mtok, output_tokens) +
          term(prices.cache_read_input_per_mtok, cache_read_tokens) +
          term(prices.cache_write_input_per_mtok, cache_write_tokens)) /
         1'000'000.0;
}

std::string_view source_backend_kind(const ModelSource& source) noexcept {
  // Kinds not listed here count as local, so a new remote source kind has to be added to this
  // test.
  const bool remote = std::holds_alternative<RemoteApiSource>(source) || std::holds_alternative<OllamaSource>(source) ||
                      std::holds_alternative<ProprietarySource>(source) ||
                      std::holds_alternative<DelegatedSource>(source);
  return remote ? "remote" : "local";
}

}  // namespace kiv::inference
