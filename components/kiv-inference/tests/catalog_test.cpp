/*
 * Checks the built-in model catalog at three depths: that its JSON text parses, that totals over
 * the whole list hold, and that chosen rows carry exact values. The parse test calls the reader
 * directly, while the other tests go through the shared list or the loader that ends the process
 * on bad input. The row tests look models up by id and open the source variant to reach fields
 * that only one kind of source has. Adding, removing or retagging a row usually means updating the
 * totals here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/inference/routing/router.hpp"

namespace kiv::inference {
namespace catalog_test {

// Returns a reference into the shared list, so callers may keep it for the whole test. An unknown
// id throws with the id in the text, which fails the calling test and names the absent row.
const ModelSchema& by_id(std::string_view id) {
  for (const auto& m : builtin_catalog())
    if (m.id == id) return m;
  throw std::runtime_error("no row " + std::string(id));
}

// Runs before anything touches the cell: a document that does not parse fails
// here with the reader's message instead of stopping the process.
TEST(BuiltinCatalog, DocumentParses) {
  EXPECT_NO_THROW((void)read_model_schemas(builtin_catalog_text()));
  EXPECT_EQ(builtin_catalog_text().back(), '\n');
}

TEST(BuiltinCatalogDeathTest, BrokenDocumentStopsWithTheFixedMessage) {
  // In this style the child process starts the test binary afresh instead of only forking, so
  // threads already running in the parent can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)detail::load_catalog_or_stop(R"([{"id":"x"}])"),
               "builtin_catalog.json failed to parse — fix the JSON, not this code\nmissing field `name`");
  // An empty list is a valid document: the loader stops on a parse failure, not on having no rows.
  EXPECT_EQ(detail::load_catalog_or_stop("[]\n").size(), 0u);
}

TEST(BuiltinCatalog, StatedFacts) {
  const auto& rows = builtin_catalog();
  ASSERT_EQ(rows.size(), 49u);
  EXPECT_EQ(rows.front().id, "qwen/qwen3-embedding-0.6b:q8_0");
  EXPECT_EQ(rows.back().id, "zembrix/advisor");
  EXPECT_EQ(&builtin_catalog(), &rows);  // the same list, not parsed again

  std::set<std::string> ids, names;
  std::set<ModelCapability> capabilities;
  std::size_t frontier = 0, kiv_judged = 0, tau = 0, with_max_output = 0;
  std::map<std::string, int> kinds;
  for (const auto& m : rows) {
    SCOPED_TRACE(m.id);
    ids.insert(m.id);
    names.insert(m.name);
    capabilities.insert(m.capabilities.begin(), m.capabilities.end());
    EXPECT_EQ(m.trust_tier, TrustTier::curated);
    EXPECT_FALSE(m.deprecated);
    // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
    ASSERT_FALSE(m.tags.empty());
    EXPECT_EQ(m.tags.front(), "builtin");
    EXPECT_FALSE(m.performance.latency_p99_ms.has_value());
    // With one benchmark at most per row, the 10 and 9 counted below fall on 19 different rows.
    EXPECT_LE(m.public_benchmarks.size(), 1u);
    frontier += has_tag(m, "frontier");
    for (const auto& b : m.public_benchmarks) {
      kiv_judged += b.name == "kiv-judged";
      tau += b.name == "tau-bench-airline";
    }
    const bool anthropic_or_openai = m.provider == "anthropic" || m.provider == "openai";
    // Compares two booleans, so it fails both when a row of these two providers lacks the limit
    // and when a row of another provider has one.
    EXPECT_EQ(m.max_output_tokens.has_value(), anthropic_or_openai);
    with_max_output += m.max_output_tokens.has_value();
    ++kinds[std::string(source_kind_name(m.source))];
  }
  // A set drops duplicates, so 49 entries from 49 rows proves that no id repeats; names are held
  // to the same rule.
  EXPECT_EQ(ids.size(), 49u);
  EXPECT_EQ(names.size(), 49u);
  // The union over all rows must reach the full count, so a new capability needs at least one row
  // that offers it.
  EXPECT_EQ(capabilities.size(), kModelCapabilityCount);
  EXPECT_EQ(frontier, 5u);
  EXPECT_EQ(kiv_judged, 10u);
  EXPECT_EQ(tau, 9u);
  EXPECT_EQ(with_max_output, 12u);
  // The counts add up to the 49 rows, so moving a row to another source kind changes two entries
  // here.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"local", 7}, {"mlx", 15}, {"vllm_mlx", 5}, {"whisper_cpp", 1},
                                               {"windows_speech", 1}, {"proprietary", 5}, {"remote_api", 14},
                                               {"apple_foundation_models", 1}}));
}

TEST(BuiltinCatalog, RowsGivenInFull) {
  const auto& small = by_id("qwen/qwen3-0.6b:q8_0");
  EXPECT_EQ(small.name, "Qwen3-0.6B");
  EXPECT_EQ(small.performance.tokens_per_second, 100.0);
  EXPECT_EQ(small.cost.size_mb, 650u);
  EXPECT_EQ(std::get<LocalSource>(small.source).tokenizer_repo, "Qwen/Qwen3-0.6B");

  const auto& windows = by_id("windows/speech-synthesis:os");
  EXPECT_EQ(windows.param_count, "");
  // Size and memory are optional: a stated zero, as here, differs from the absent values checked
  // for the hosted models below.
  EXPECT_EQ(windows.cost.size_mb, 0u);
  EXPECT_EQ(windows.cost.ram_mb, 0u);
  EXPECT_TRUE(std::holds_alternative<WindowsSpeechSource>(windows.source));
  for (const char* id : {"anthropic/claude-opus-4-8:latest", "zembrix/fast", "google/gemini-2.5-pro:latest"}) {
    EXPECT_FALSE(by_id(id).cost.size_mb.has_value()) << id;
    EXPECT_FALSE(by_id(id).cost.ram_mb.has_value()) << id;
  }
  const auto& opus = by_id("anthropic/claude-opus-4-8:latest");
  EXPECT_EQ(opus.max_output_tokens, 32000u);
  EXPECT_EQ(opus.cost.input_per_mtok, 5.0);
  const auto& remote = std::get<RemoteApiSource>(opus.source);
  EXPECT_EQ(remote.protocol, ApiProtocol::anthropic);
  EXPECT_EQ(remote.api_version, "2023-06-01");
  EXPECT_TRUE(remote.endpoint.ends_with("/v1/messages"));
  EXPECT_EQ(std::get<RemoteApiSource>(by_id("openai/gpt-5.5:latest").source).protocol, ApiProtocol::open_ai_responses);

  const auto& older = by_id("anthropic/claude-opus-4-7:latest");
  // This row states no performance figures, so it must equal a default envelope.
  EXPECT_EQ(older.performance, PerformanceEnvelope{});
  EXPECT_FALSE(older.cost.input_per_mtok || older.cost.output_per_mtok);

  const auto& hosted = std::get<ProprietarySource>(by_id("zembrix/reasoning").source);
  const auto& oauth = std::get<OAuth2Pkce>(hosted.auth);
  EXPECT_EQ(oauth.scopes, (std::vector<std::string>{"inference:invoke", "models:list"}));
  EXPECT_EQ(oauth.authority, hosted.endpoint);
  // The catalog keeps {orgId} as a literal placeholder.
  EXPECT_EQ(hosted.protocol.chat_path, "/api/v1/orgs/{orgId}/inference/responses");
  EXPECT_EQ(std::get<ApiKeyEnv>(std::get<ProprietarySource>(by_id("elevenlabs/scribe-v1:latest").source).auth).env_var,
            "ELEVENLABS_API_KEY");
  EXPECT_EQ(std::get<MlxSource>(by_id("mlx/kokoro-82m:bf16").source).hf_weight_file, "kokoro-v1_0.safetensors");
  EXPECT_EQ(std::get<VllmMlxSource>(by_id("vllm-mlx/qwen3.6-35b-a3b:4bit").source).endpoint, "http://127.0.0.1:8000");
  const auto& grounding = by_id("mlx-vlm/qwen3-vl-2b:bf16");
  // The id ends in bf16 yet the field is empty, so quantization can't be inferred from the id.
  EXPECT_FALSE(grounding.quantization.has_value());
  EXPECT_TRUE(has_tag(grounding, "mlx-vlm-cli"));
}

}  // namespace
}  // namespace kiv::inference
