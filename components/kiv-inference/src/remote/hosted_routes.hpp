// The built-in hosted routes: well-known models reached through OpenRouter, each as a
// personal-key model (called at OpenRouter with the user's key) and as a managed model (served
// by the maker's hosted service under the signed-in account); the checks that recognise
// managed-route models; and where an OpenRouter key comes from (environment, keychain, the
// OAuth-issued key in the keychain).
//
// The table is constant data; the key lookups read the environment and the attached secret
// store at call time. Everything may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/inference/remote/accounts.hpp"

namespace kiv::inference {

// The OpenRouter API base of the personal-key models.
inline constexpr std::string_view kOpenRouterApiBase = "https://openrouter.ai/api";
inline constexpr std::string_view kManagedRoutePrefix = "zembrix/openrouter/";

struct LongContextTier {
  std::uint64_t min_prompt_tokens = 0;
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
};

struct HostedRoute {
  std::string_view slug;
  std::string_view route;
  std::string_view family;
  std::string_view version;
  std::vector<ModelCapability> capabilities;
  std::vector<std::string_view> tags;
  std::vector<SamplingParam> supported_params;
  std::uint64_t context_length = 0;
  std::uint64_t max_output_tokens = 0;
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  std::optional<LongContextTier> long_context_tier;
};

// The eleven rows, in table order.
const std::vector<HostedRoute>& hosted_route_table();

// A route as a model: personal-key ("openrouter/{slug}") or managed ("zembrix/openrouter/{route}"
// at `managed_base`).
ModelSchema builtin_remote_providers(const HostedRoute& route, bool managed, std::string_view managed_base);
// The built-in catalog followed by both forms of every route (personal-key first).
std::vector<ModelSchema> builtin_catalog_models();

bool is_builtin_managed_route_id(std::string_view id);
std::optional<std::string> builtin_managed_route_id(const ModelSchema& model);
bool is_managed_route_model(const ModelSchema& model);

// 0: OPENROUTER_API_KEY in the environment; 1: keychain "kiv"/"OPENROUTER_API_KEY"; 2: keychain
// {oauth service}/"OPENROUTER_OAUTH_API_KEY".
enum class OpenRouterKeySource : std::uint8_t { env = 0, keychain = 1, oauth = 2 };
std::string_view openrouter_key_source_name(OpenRouterKeySource source) noexcept;  // "env", "pasted", "oauth"

bool openrouter_key_in_env();
bool openrouter_key_in_keychain(const SecretStore* secrets);
bool openrouter_oauth_key_in_keychain(const SecretStore* secrets);
// KIV_OPENROUTER_OAUTH_KEYCHAIN_SERVICE, or "kiv" when unset or not valid UTF-8.
std::string openrouter_oauth_keychain_service();
std::optional<OpenRouterKeySource> openrouter_key_source(const SecretStore* secrets);
// The key text and its source; only the blank test trims.
std::optional<std::pair<std::string, OpenRouterKeySource>> resolve_openrouter_key(const SecretStore* secrets);

}  // namespace kiv::inference
