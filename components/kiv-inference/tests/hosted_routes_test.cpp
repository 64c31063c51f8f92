// The hosted-route table, both model forms, the managed-route checks and the OpenRouter key
// sources (environment, keychain, OAuth keychain service).
#include <gtest/gtest.h>

#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/testing/secret_store.hpp"
#include "remote/hosted_routes.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace hosted_routes_test {

// One table row yields two catalogue entries, and the flag passed to builtin_remote_providers
// picks between them. Without it the entry is named after the row's slug, with it after a route
// alias.
TEST(HostedRoutes, BothFormsOfTheFirstRow) {
  const auto& table = hosted_route_table();
  ASSERT_EQ(table.size(), 11u);
  const ModelSchema personal = builtin_remote_providers(table[0], false, "https://managed.example");
  EXPECT_EQ(personal.id, "openrouter/openai/gpt-5.4");
  EXPECT_EQ(personal.name, "openai/gpt-5.4");
  EXPECT_EQ(personal.provider, "openrouter");
  EXPECT_EQ(personal.tags, (std::vector<std::string>{"builtin", "openrouter", "frontier", "personal-key", "openrouter-baseline"}));
  EXPECT_EQ(personal.supported_params,
            (std::vector<SamplingParam>{SamplingParam::max_tokens, SamplingParam::response_format,
                                        SamplingParam::extended_thinking}));
  ASSERT_EQ(personal.cost.pricing_tiers.size(), 1u);
  // Prompts from 272000 tokens upward fall into this tier and its output price of 22.5 per million
  // tokens.
  EXPECT_EQ(personal.cost.pricing_tiers[0].min_prompt_tokens, 272000u);
  EXPECT_EQ(personal.cost.pricing_tiers[0].prices.output_per_mtok, 22.5);
  EXPECT_FALSE(personal.available);
  EXPECT_TRUE(personal.ready);

  const ModelSchema managed = builtin_remote_providers(table[0], true, "https://managed.example");
  EXPECT_EQ(managed.id, "zembrix/openrouter/frontier-general");
  // The managed form uses its route id as the name too, so the slug of the underlying model does
  // not show in either. It also supports fewer sampling parameters than the personal form.
  EXPECT_EQ(managed.name, managed.id);
  EXPECT_EQ(managed.supported_params, (std::vector<SamplingParam>{SamplingParam::max_tokens}));
  EXPECT_EQ(builtin_managed_route_id(managed), managed.id);
  EXPECT_TRUE(is_managed_route_model(managed));
  // The personal form passes this check as well, so it cannot be used to tell the two forms apart.
  EXPECT_TRUE(is_managed_route_model(personal));

  // Capability rows: the coder has neither reasoning nor vision; minimax alone has multi_tool_call.
  const auto& coder = table[9];
  EXPECT_EQ(coder.slug, "qwen/qwen3-coder-next");
  EXPECT_EQ(coder.capabilities, (std::vector<ModelCapability>{ModelCapability::generate, ModelCapability::code,
                                                               ModelCapability::tool_use, ModelCapability::summarize}));
  EXPECT_EQ(table[7].capabilities.size(), 6u);
  // Each of the 11 rows adds both of its forms, hence 22 entries on top of the built-in catalogue.
  EXPECT_EQ(builtin_catalog_models().size(), builtin_catalog().size() + 22);
}

TEST(HostedRoutes, ManagedRouteChecks) {
  ModelSchema managed = builtin_remote_providers(hosted_route_table()[1], true, "https://managed.example");
  // A trailing slash on the authority must not stop the route from being recognised. Both std::get
  // calls throw if the model had another source or another kind of credential.
  std::get<OAuth2Pkce>(std::get<ProprietarySource>(managed.source).auth).authority = "https://managed.example/";
  EXPECT_TRUE(builtin_managed_route_id(managed));
  ModelSchema headers = managed;
  // One extra header is enough for both checks to turn the model down, although its id is
  // unchanged.
  std::get<ProprietarySource>(headers.source).protocol.extra_headers["x"] = "y";
  EXPECT_FALSE(builtin_managed_route_id(headers));
  EXPECT_FALSE(is_managed_route_model(headers));

  ModelSchema google;
  google.provider = "google";
  google.source = RemoteApiSource{};
  EXPECT_TRUE(is_managed_route_model(google));
  // The provider and source are the same as in the passing check above. Having speech-to-text as
  // the sole capability is what rules the model out.
  google.capabilities = {ModelCapability::speech_to_text};
  EXPECT_FALSE(is_managed_route_model(google));
  ModelSchema community = builtin_remote_providers(hosted_route_table()[0], false, "x");
  // The personal form of this row passed in the test above. Here it carries the community trust
  // tier and is refused.
  community.trust_tier = TrustTier::community;
  EXPECT_FALSE(is_managed_route_model(community));
  EXPECT_FALSE(is_builtin_managed_route_id("zembrix/openrouter/unknown"));
}

TEST(OpenRouterKeys, SourcesInOrder) {
  test::ScopedHome home;
  // A value of nothing but blanks counts as unset, so the lookup goes on to the store.
  test::ScopedEnv env("OPENROUTER_API_KEY", "   ");
  test::ScopedEnv service("KIV_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", nullptr);
  kiv::testing::FileSecretStore store;
  EXPECT_FALSE(resolve_openrouter_key(&store));
  EXPECT_FALSE(openrouter_key_source(&store));

  // With the service variable unset, the OAuth key is looked for under the service "kiv".
  store.put("kiv", "OPENROUTER_OAUTH_API_KEY", "sk-oauth");
  EXPECT_EQ(resolve_openrouter_key(&store), (std::pair{std::string("sk-oauth"), OpenRouterKeySource::oauth}));
  // The pasted key wins over the OAuth key, which is still in the store.
  store.put("kiv", "OPENROUTER_API_KEY", "sk-pasted");
  EXPECT_EQ(resolve_openrouter_key(&store), (std::pair{std::string("sk-pasted"), OpenRouterKeySource::keychain}));
  EXPECT_EQ(openrouter_key_source(&store), OpenRouterKeySource::keychain);
  {
    test::ScopedEnv set("OPENROUTER_API_KEY", " sk-env ");
    // The environment wins over both stored keys. Its value is returned with the surrounding
    // blanks kept, although blanks alone would count as unset.
    EXPECT_EQ(resolve_openrouter_key(&store), (std::pair{std::string(" sk-env "), OpenRouterKeySource::env}));
  }
  {
    test::ScopedEnv other("KIV_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", "other");
    EXPECT_EQ(openrouter_oauth_keychain_service(), "other");
    // The OAuth key is still stored under "kiv", so pointing the lookup at another service no
    // longer finds it.
    EXPECT_FALSE(openrouter_oauth_key_in_keychain(&store));
  }
  // A store that is unavailable and one that fails both lead to no key, not to an exception, even
  // though two keys were put there earlier.
  store.set_mode(kiv::testing::FileSecretStore::Mode::unavailable);
  EXPECT_FALSE(resolve_openrouter_key(&store));
  store.set_mode(kiv::testing::FileSecretStore::Mode::failing);
  EXPECT_FALSE(resolve_openrouter_key(&store));
  EXPECT_FALSE(openrouter_key_in_keychain(&store));
}

TEST(KeychainApiKeys, EnvironmentThenStoreAndFailuresGiveNothing) {
  test::ScopedHome home;
  test::ScopedEnv env("KIV_SOME_KEY", "");
  kiv::testing::FileSecretStore store;
  EXPECT_FALSE(resolve_keychain_api_key("KIV_SOME_KEY", &store));
  store.put("kiv", "KIV_SOME_KEY", "from-store");
  EXPECT_EQ(resolve_keychain_api_key("KIV_SOME_KEY", &store), "from-store");
  // A null store is accepted and leaves only the environment, which is empty at this point.
  EXPECT_FALSE(resolve_keychain_api_key("KIV_SOME_KEY", nullptr));
  test::ScopedEnv set("KIV_SOME_KEY", "from-env");
  EXPECT_EQ(resolve_keychain_api_key("KIV_SOME_KEY", &store), "from-env");
  // The variable has to go first, because its value would otherwise answer before the failing
  // store is consulted.
  unsetenv("KIV_SOME_KEY");
  store.set_mode(kiv::testing::FileSecretStore::Mode::failing);
  EXPECT_FALSE(resolve_keychain_api_key("KIV_SOME_KEY", &store));
}

}  // namespace
}  // namespace kiv::inference
