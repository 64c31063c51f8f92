/*
 * Turns a fixed table of hosted routes into ModelSchema entries, recognises those entries later,
 * and finds the OpenRouter key with its source. Each table row yields two models: one reached with
 * a personal OpenRouter key and one managed through the signed-in account.
 * builtin_managed_route_id compares the same fields that builtin_remote_providers writes, so a
 * change to one needs the matching change in the other. The key functions share one order of
 * precedence: environment, pasted key, OAuth key.
 */
#include "remote/hosted_routes.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/records/credentials.hpp"
#include "kiv/inference/registry/builtin_catalog.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {

namespace {

using C = ModelCapability;
using P = SamplingParam;

// Copies the figures and derives capabilities and parameters from the slug. The exceptions are
// exact string matches, so a renamed or new slug silently gets the default set. The four prices
// are positional: input, output, cache read, cache write.
HostedRoute row(std::string_view slug, std::string_view route, std::string_view family, std::string_view version,
                std::uint64_t context, std::uint64_t max_out, double in, double out, std::optional<double> cache_read,
                std::optional<double> cache_write, std::optional<LongContextTier> tier,
                std::vector<std::string_view> tags) {
  HostedRoute r;
  r.slug = slug;
  r.route = route;
  r.family = family;
  r.version = version;
  r.context_length = context;
  r.max_output_tokens = max_out;
  r.input_per_mtok = in;
  r.output_per_mtok = out;
  r.cache_read_input_per_mtok = cache_read;
  r.cache_write_input_per_mtok = cache_write;
  r.long_context_tier = tier;
  r.tags = std::move(tags);
  // For "qwen/qwen3-coder-next" this leaves generate, code, tool_use and summarize, with
  // temperature, max_tokens and response_format as parameters: no reasoning, no extended thinking
  // and, through no_vision, no vision.
  const bool coder = slug == "qwen/qwen3-coder-next";
  const bool no_vision = slug == "deepseek/deepseek-v3.2" || slug == "minimax/minimax-m2.5" || coder;
  r.capabilities = {C::generate, C::code};
  if (!coder) r.capabilities.push_back(C::reasoning);
  r.capabilities.push_back(C::tool_use);
  if (slug == "minimax/minimax-m2.5") r.capabilities.push_back(C::multi_tool_call);
  r.capabilities.push_back(C::summarize);
  if (!no_vision) r.capabilities.push_back(C::vision);
  // These two slugs do not advertise temperature; every other row does.
  if (slug != "openai/gpt-5.4" && slug != "openai/gpt-5.3-codex") r.supported_params.push_back(P::temperature);
  r.supported_params.push_back(P::max_tokens);
  r.supported_params.push_back(P::response_format);
  if (!coder) r.supported_params.push_back(P::extended_thinking);
  return r;
}

bool model_has_tag(const ModelSchema& m, std::string_view tag) {
  return std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end();
}

}  // namespace

// The lambda runs on the first call only, and later calls return the same vector, so callers may
// keep references to its rows.
const std::vector<HostedRoute>& hosted_route_table() {
  static const base::NoDestroy<std::vector<HostedRoute>> table([] {
    // A plain nullopt converts both to an absent price and to an absent tier, so one name serves
    // either position.
    constexpr auto none = std::nullopt;
    // Route and slug must each stay unique: the managed id is built from the route and the
    // personal one from the slug, so a repeat would give two models the same id.
    std::vector<HostedRoute> t;
    // The tier replaces the base prices for long prompts: with the threshold at 272000 prompt
    // tokens, input goes from 2.5 to 5, output from 15 to 22.5 and cache read from 0.25 to 0.5.
    t.push_back(row("openai/gpt-5.4", "frontier-general", "gpt-5.4", "2026-07-22", 1050000, 128000, 2.5, 15, 0.25,
                    none, LongContextTier{272000, 5, 22.5, 0.5, none}, {"frontier"}));
    t.push_back(row("anthropic/claude-opus-4.6", "frontier-deep", "claude-4.6", "2026-07-22", 1000000, 128000, 5, 25,
                    0.5, 6.25, none, {"frontier"}));
    t.push_back(row("google/gemini-3.1-pro-preview", "frontier-multimodal", "gemini-3.1", "2026-07-22", 1048576,
                    65536, 2, 12, 0.2, 0.375, LongContextTier{200000, 4, 18, 0.4, 0.375}, {"frontier", "preview"}));
    t.push_back(row("anthropic/claude-sonnet-4.6", "balanced-general", "claude-4.6", "2026-07-22", 1000000, 128000, 3,
                    15, 0.3, 3.75, none, {"balanced"}));
    t.push_back(row("moonshotai/kimi-k2.5", "open-multimodal", "kimi-k2.5", "2026-07-22", 262144, 262144, 0.57, 2.85,
                    0.095, none, none, {"cheap", "open-weight"}));
    t.push_back(row("qwen/qwen3.5-plus-02-15", "open-long-context", "qwen3.5", "2026-07-22", 1000000, 65536, 0.26,
                    1.56, none, none, LongContextTier{256000, 0.325, 1.95, none, none}, {"cheap", "open-weight"}));
    t.push_back(row("deepseek/deepseek-v3.2", "open-reasoning", "deepseek-v3.2", "2026-07-22", 163840, 65536, 0.269,
                    0.4, 0.1345, none, none, {"cheap", "open-weight"}));
    t.push_back(row("minimax/minimax-m2.5", "open-fast", "minimax-m2.5", "2026-07-22", 204800, 196608, 0.15, 0.9, 0.05,
                    none, none, {"cheap", "open-weight"}));
    t.push_back(row("openai/gpt-5.3-codex", "coding-frontier", "gpt-5.3-codex", "2026-07-22", 400000, 128000, 1.75, 14,
                    0.175, none, none, {"code"}));
    t.push_back(row("qwen/qwen3-coder-next", "coding-efficient", "qwen3-coder", "2026-07-22", 262144, 262144, 0.11, 0.8,
                    0.07, none, none, {"code", "cheap", "open-weight"}));
    t.push_back(row("anthropic/claude-opus-4.8", "frontier-deep-next", "claude-4.8", "2026-07-31", 1000000, 128000, 5,
                    25, 0.5, 6.25, none, {"frontier"}));
    return t;
  }());
  return *table;
}

// Builds one of the two models of a route. The row "open-fast" becomes
// "openrouter/minimax/minimax-m2.5" when not managed, and the managed prefix followed by
// "open-fast" when managed. managed_base is used only in the managed case.
ModelSchema builtin_remote_providers(const HostedRoute& route, bool managed, std::string_view managed_base) {
  ModelSchema m;
  m.id = managed ? fmt::format("{}{}", kManagedRoutePrefix, route.route) : fmt::format("openrouter/{}", route.slug);
  // The managed name equals the id, and is_managed_route_model rejects the model if they ever
  // differ.
  m.name = managed ? m.id : std::string(route.slug);
  m.provider = managed ? "zembrix" : "openrouter";
  m.family = route.family;
  m.version = route.version;
  m.capabilities = route.capabilities;
  m.context_length = route.context_length;
  m.max_output_tokens = route.max_output_tokens;
  // The managed form offers max_tokens alone, whatever the row lists. The hosted call passes no
  // temperature on and refuses a response format.
  m.supported_params = managed ? std::vector<SamplingParam>{P::max_tokens} : route.supported_params;
  m.tags = {"builtin", "openrouter"};
  for (auto tag : route.tags) m.tags.emplace_back(tag);
  // The tags, provider, client id, scopes and protocol set in this branch are what the recognisers
  // below test. Endpoint and authority come from the same base because they are later compared
  // with each other.
  if (managed) {
    m.tags.emplace_back("zembrix");
    m.tags.emplace_back("managed");
    ProprietarySource source;
    source.provider = "zembrix";
    source.endpoint = managed_base;
    source.auth = OAuth2Pkce{std::string(managed_base), std::string(kHostedClientId),
                             {std::string(kHostedScopes[0]), std::string(kHostedScopes[1])}};
    source.protocol = ProprietaryProtocol{std::string(kHostedChatPath), "application/json", true, {}};
    m.source = std::move(source);
  } else {
    m.tags.emplace_back("personal-key");
    m.tags.emplace_back("openrouter-baseline");
    m.source = RemoteApiSource{std::string(kOpenRouterApiBase), "OPENROUTER_API_KEY", {}, std::nullopt,
                               ApiProtocol::open_router};
  }
  m.cost.input_per_mtok = route.input_per_mtok;
  m.cost.output_per_mtok = route.output_per_mtok;
  m.cost.cache_read_input_per_mtok = route.cache_read_input_per_mtok;
  m.cost.cache_write_input_per_mtok = route.cache_write_input_per_mtok;
  // Without a tier no entry is added, and the flat prices above apply to prompts of any length.
  if (route.long_context_tier) {
    const auto& t = *route.long_context_tier;
    m.cost.pricing_tiers.push_back(TokenPricingTier{
        t.min_prompt_tokens,
        TokenPrices{t.input_per_mtok, t.output_per_mtok, t.cache_read_input_per_mtok, t.cache_write_input_per_mtok}});
  }
  m.trust_tier = TrustTier::curated;
  m.deprecated = false;
  // The schema is built without looking at any credential, so it starts out as not available.
  m.available = false;
  m.ready = true;
  return m;
}

// Appends two models per route to the builtin catalog, personal before managed: the 11 rows add 22
// entries. The base is read once, so the managed models of one call agree on it.
std::vector<ModelSchema> builtin_catalog_models() {
  std::vector<ModelSchema> models = builtin_catalog();
  const std::string base = managed_api_base_url();
  for (const HostedRoute& route : hosted_route_table()) {
    models.push_back(builtin_remote_providers(route, false, base));
    models.push_back(builtin_remote_providers(route, true, base));
  }
  return models;
}

// The rest after the prefix must equal a route name exactly, including case; the prefix alone
// matches nothing.
bool is_builtin_managed_route_id(std::string_view id) {
  if (!id.starts_with(kManagedRoutePrefix)) return false;
  const auto route = id.substr(kManagedRoutePrefix.size());
  const auto& table = hosted_route_table();
  return std::any_of(table.begin(), table.end(), [&](const HostedRoute& r) { return r.route == route; });
}

// The id alone proves little, since any schema could carry it. It is returned only if provider,
// source, sign-in data and protocol also match what builtin_remote_providers writes; the first
// mismatch gives nullopt.
std::optional<std::string> builtin_managed_route_id(const ModelSchema& model) {
  if (!is_builtin_managed_route_id(model.id) || model.provider != "zembrix") return std::nullopt;
  const auto* source = std::get_if<ProprietarySource>(&model.source);
  if (source == nullptr || source->provider != "zembrix") return std::nullopt;
  const auto* oauth = std::get_if<OAuth2Pkce>(&source->auth);
  if (oauth == nullptr) return std::nullopt;
  if (without_trailing_slashes(source->endpoint) != without_trailing_slashes(oauth->authority)) return std::nullopt;
  if (oauth->client_id != kHostedClientId) return std::nullopt;
  // The size test comes first so that both indexes exist. Order matters: the same two scopes
  // swapped do not match.
  if (oauth->scopes.size() != 2 || oauth->scopes[0] != kHostedScopes[0] || oauth->scopes[1] != kHostedScopes[1]) {
    return std::nullopt;
  }
  const auto& p = source->protocol;
  if (p.chat_path != kHostedChatPath || p.content_type != "application/json" || !p.streaming ||
      !p.extra_headers.empty()) {
    return std::nullopt;
  }
  return model.id;
}

// Accepts curated remote models without speech capabilities. The four providers named below pass
// on their provider string; a model of any other provider must be an intact builtin managed route
// with its name and all four tags.
bool is_managed_route_model(const ModelSchema& model) {
  const bool remote = std::holds_alternative<RemoteApiSource>(model.source) ||
                      std::holds_alternative<ProprietarySource>(model.source);
  if (!remote || model.trust_tier != TrustTier::curated) return false;
  const auto& p = model.provider;
  if (p != "openrouter" && p != "anthropic" && p != "openai" && p != "google") {
    const auto id = builtin_managed_route_id(model);
    if (!id || model.name != *id) return false;
    for (std::string_view tag : {"builtin", "openrouter", "zembrix", "managed"}) {
      if (!model_has_tag(model, tag)) return false;
    }
  }
  // One speech capability is enough to exclude a model, even if it can also generate text.
  return std::none_of(model.capabilities.begin(), model.capabilities.end(), [](ModelCapability c) {
    return c == C::speech_to_text || c == C::text_to_speech;
  });
}

std::string_view openrouter_key_source_name(OpenRouterKeySource source) noexcept {
  switch (source) {
    case OpenRouterKeySource::env: return "env";
    case OpenRouterKeySource::keychain: return "pasted";
    case OpenRouterKeySource::oauth: return "oauth";
  }
  // Covers a value outside the enumerators; the switch handles each named one.
  return "env";
}

// A variable that is set but holds only white space counts as not set, so the lookup moves on to
// the keychain.
bool openrouter_key_in_env() {
  const char* v = std::getenv("OPENROUTER_API_KEY");
  return v != nullptr && !base::utf8::trim_white_space(v).empty();
}

// The override moves only the OAuth key; the pasted key is read under kKeychainService regardless.
// By default both share that service and are told apart by their entry names. An override that is
// not valid UTF-8 is ignored.
std::string openrouter_oauth_keychain_service() {
  const char* v = std::getenv("KIV_OPENROUTER_OAUTH_KEYCHAIN_SERVICE");
  if (v == nullptr || !base::utf8::is_valid(v)) return std::string(kKeychainService);
  return v;
}

// A failed read and an absent entry both give false, so callers cannot tell a locked keychain from
// a missing key.
bool openrouter_key_in_keychain(const SecretStore* secrets) {
  if (secrets == nullptr) return false;
  auto read = secrets->read(kKeychainService, "OPENROUTER_API_KEY");
  return read.ok() && read.value().has_value();
}

bool openrouter_oauth_key_in_keychain(const SecretStore* secrets) {
  if (secrets == nullptr) return false;
  auto read = secrets->read(openrouter_oauth_keychain_service(), "OPENROUTER_OAUTH_API_KEY");
  return read.ok() && read.value().has_value();
}

// The order must stay the same as in resolve_openrouter_key, or the source shown would not be that
// of the key in use.
std::optional<OpenRouterKeySource> openrouter_key_source(const SecretStore* secrets) {
  if (openrouter_key_in_env()) return OpenRouterKeySource::env;
  if (openrouter_key_in_keychain(secrets)) return OpenRouterKeySource::keychain;
  if (openrouter_oauth_key_in_keychain(secrets)) return OpenRouterKeySource::oauth;
  return std::nullopt;
}

std::optional<std::pair<std::string, OpenRouterKeySource>> resolve_openrouter_key(const SecretStore* secrets) {
  if (const char* v = std::getenv("OPENROUTER_API_KEY"); v != nullptr && !base::utf8::trim_white_space(v).empty()) {
    return std::pair{std::string(v), OpenRouterKeySource::env};
  }
  // Comes after the environment test so that a key set there works without a secret store.
  if (secrets == nullptr || !secrets->available()) return std::nullopt;
  if (auto key = keychain_password(secrets, kKeychainService, "OPENROUTER_API_KEY")) {
    return std::pair{std::move(*key), OpenRouterKeySource::keychain};
  }
  // Tried only when no pasted key was returned, so a pasted key takes precedence over one obtained
  // through OAuth.
  if (auto key = keychain_password(secrets, openrouter_oauth_keychain_service(), "OPENROUTER_OAUTH_API_KEY")) {
    return std::pair{std::move(*key), OpenRouterKeySource::oauth};
  }
  return std::nullopt;
}

}  // namespace kiv::inference
