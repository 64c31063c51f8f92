/*
 * Checks how a model is chosen: filtering by query, configured defaults, selection by capability,
 * the last-resort local model and the registry lookups beneath them. Most tests build schemas with
 * model(), insert them into a UnifiedRegistry and point a ModelSelectionContext at it. The context
 * also carries callbacks for the OpenRouter key, the model files and free memory, which lets a
 * test change the surroundings without touching the machine. Later tests cover small helpers for
 * token counts, JSON text and snapshot directories. Expected orders are written out as id lists,
 * so a change in ranking shows up directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/inference/routing/router.hpp"
#include "kiv/json/value.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace router_test {

// The id doubles as the name, so tests that need to tell the two apart set name afterwards. The
// available flag keeps its default, which the "available only" row below shows to be false.
ModelSchema model(std::string id, ModelSource source, std::vector<ModelCapability> caps) {
  ModelSchema m;
  m.id = id;
  m.name = id;
  m.source = std::move(source);
  m.capabilities = std::move(caps);
  return m;
}

const ModelSource kLocal = LocalSource{"r", "f", "t"};
const ModelSource kRemote = RemoteApiSource{"https://x", "K", {}, std::nullopt, ApiProtocol::anthropic};
// Has the same source type as kRemote but the OpenRouter protocol, which brings in the extra key
// check.
const ModelSource kOpenRouter = RemoteApiSource{"https://o", "OPENROUTER_API_KEY", {}, std::nullopt,
                                                ApiProtocol::open_router};

// ---- Model filters -------------------------------------------------------------------------

TEST(ModelQuery, EachCriterionInTurn) {
  ModelSchema m = model("m", kLocal, {ModelCapability::generate});
  // The limits in the table sit right beside these values. A bound is inclusive: 4000 MB passes
  // max_size_mb 4000 and fails 3999, and a latency of 300 ms fails 299.
  m.cost.size_mb = 4000;
  m.performance.latency_p50_ms = 300;
  m.cost.output_per_mtok = 2.0;
  m.tags = {"fast"};
  m.provider = "acme";
  const struct {
    const char* name;
    ModelQuery query;
    bool matches;
  } cases[] = {
      {"empty", {}, true},
      {"capability", {.capabilities = {ModelCapability::vision}}, false},
      {"size", {.max_size_mb = 3999}, false},
      {"size fits", {.max_size_mb = 4000}, true},
      {"latency", {.max_latency_ms = 299}, false},
      {"price", {.max_output_per_mtok = 1.5}, false},
      {"tag", {.tags = {"slow"}}, false},
      {"provider", {.provider = "other"}, false},
      {"local only", {.local_only = true}, true},
      {"available only", {.available_only = true}, false},
  };
  // The case name is printed on failure, since the loop would otherwise not say which row broke.
  for (const auto& c : cases) EXPECT_EQ(model_query_matches(c.query, m), c.matches) << c.name;

  // A schema without cost or latency figures passes even the tightest bounds, because an unknown
  // value is not treated as too large.
  ModelSchema bare = model("b", kRemote, {});
  EXPECT_TRUE(model_query_matches({.max_size_mb = 1, .max_latency_ms = 1, .max_output_per_mtok = 0.0}, bare))
      << "absent values never exclude";
  EXPECT_FALSE(model_query_matches({.local_only = true}, bare));
  ModelSchema sized_remote = bare;
  // 90000 MB passes a bound of 1 MB because the model runs remotely and takes no local space.
  sized_remote.cost.size_mb = 90000;
  EXPECT_TRUE(model_query_matches({.max_size_mb = 1}, sized_remote)) << "the size bound is for local kinds";

  ModelSchema router_model = model("or", kOpenRouter, {});
  router_model.available = true;
  // The callback reports whether an OpenRouter key exists. Such a model needs both its available
  // flag and a key; the three checks drop the key, supply both, then drop the flag.
  EXPECT_FALSE(model_query_matches({.available_only = true}, router_model, [] { return false; }));
  EXPECT_TRUE(model_query_matches({.available_only = true}, router_model, [] { return true; }));
  router_model.available = false;
  EXPECT_FALSE(model_query_matches({.available_only = true}, router_model, [] { return true; }));
}

// ---- Model selection -----------------------------------------------------------------------

TEST(DefaultModels, ScopedAndUnscopedLookups) {
  // Each entry holds the model, an optional scope and a role. The scoped entry comes first so that
  // the unscoped lookup below has to pass over it.
  const std::vector<DefaultModelSetting> settings = {
      {"scoped", "A", DefaultModelRole::Code},
      {"plain", std::nullopt, DefaultModelRole::Code},
      {"general", std::nullopt, DefaultModelRole::Generate},
  };
  EXPECT_EQ(lookup_default_model_setting(settings, "A", DefaultModelRole::Code), "scoped");
  // Scope B has no entry of its own, so the lookup falls back to the unscoped setting for the same
  // role.
  EXPECT_EQ(lookup_default_model_setting(settings, "B", DefaultModelRole::Code), "plain");
  EXPECT_EQ(lookup_default_model_setting(settings, std::nullopt, DefaultModelRole::Code), "plain");
  // The Generate entry is not used as a substitute for a role without a setting.
  EXPECT_EQ(lookup_default_model_setting(settings, std::nullopt, DefaultModelRole::Classify), std::nullopt);
}

TEST(DefaultModels, TheConfiguredModelMustBeUsable) {
  UnifiedRegistry registry;
  ModelSchema coder = model("prov/coder", kRemote, {});
  // The id is prov/coder, so the setting "coder" can match only through this name, ignoring case.
  coder.name = "Coder";
  registry.insert(coder);
  ModelSchema router_model = model("or/m", kOpenRouter, {});
  router_model.available = true;
  registry.insert(router_model);

  ModelSelectionContext engine;
  engine.registry = &registry;
  engine.default_models = {{"coder", std::nullopt, DefaultModelRole::Code},
                           {"or/m", std::nullopt, DefaultModelRole::Generate}};
  GenerateRequest request;
  EXPECT_EQ(configured_default_model(engine, request, registry), std::nullopt);  // no intent
  request.intent = IntentHint{};
  request.intent->task = TaskHint::code;
  EXPECT_EQ(configured_default_model(engine, request, registry), std::nullopt);  // not available
  // The snapshot is a separate copy, while engine.registry still holds the unavailable coder. The
  // result below changes, which shows that availability is read from the registry passed as the
  // third argument.
  UnifiedRegistry snapshot = registry;
  coder.available = true;
  // Inserting under an id that is already present makes the new, available entry the one that
  // lookups find.
  snapshot.insert(coder);
  EXPECT_EQ(configured_default_model(engine, request, snapshot), "coder");  // the configured text itself
  request.intent->task = TaskHint::classify;
  EXPECT_EQ(configured_default_model(engine, request, snapshot), std::nullopt);
  // Reasoning has no setting of its own here and resolves to the Generate default, or/m. That
  // model is marked available, yet it is refused until a key is reported.
  request.intent->task = TaskHint::reasoning;
  EXPECT_EQ(configured_default_model(engine, request, snapshot), std::nullopt);  // no OpenRouter key
  engine.openrouter_key_found = [] { return true; };
  EXPECT_EQ(configured_default_model(engine, request, snapshot), "or/m");
}

TEST(CapabilitySelection, ExplicitModels) {
  UnifiedRegistry registry;
  registry.insert(model("voice", kLocal, {ModelCapability::speech_to_text}));
  ModelSelectionContext engine;
  engine.registry = &registry;
  try {
    // The explicit name is matched without regard to case, and the message then shows the
    // registered spelling, "voice". FAIL() is reached only if nothing was thrown.
    select_model_for_capability(engine, ModelCapability::text_to_speech, std::string("VOICE"));
    FAIL();
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.kind(), InferenceError::Kind::inference_failed);
    EXPECT_EQ(e.message(), "model voice does not support TextToSpeech");
  }
  try {
    // An unknown name has its own error kind, and the message is just the text the caller asked
    // for.
    select_model_for_capability(engine, ModelCapability::text_to_speech, std::string("Nope"));
    FAIL();
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.kind(), InferenceError::Kind::model_not_found);
    EXPECT_EQ(e.message(), "Nope");
  }
  // Naming a suitable model yields a list holding that one candidate. It counts even though the
  // model is not marked available.
  EXPECT_EQ(select_model_for_capability(engine, ModelCapability::speech_to_text, std::string("voice")).size(), 1u);
}

TEST(CapabilitySelection, SpeechOrderPrefersAvailableLocalModels) {
  UnifiedRegistry registry;
  // The ids sort alphabetically in a different order from the expected one, so ordering by id
  // alone would fail this test.
  ModelSchema local_off = model("a-local-off", kLocal, {ModelCapability::text_to_speech});
  ModelSchema remote_on = model("b-remote-on", kRemote, {ModelCapability::text_to_speech});
  remote_on.available = true;
  ModelSchema local_on = model("c-local-on", kLocal, {ModelCapability::text_to_speech});
  local_on.available = true;
  for (const ModelSchema& m : {local_off, remote_on, local_on}) registry.insert(m);
  ModelSelectionContext engine;
  engine.registry = &registry;
  // Preferring local speech removes the remote model altogether, although it is available. Among
  // the local ones the available model comes first, and the unavailable one stays as a later
  // candidate.
  engine.prefer_local_speech = true;
  std::vector<std::string> ids;
  for (const ModelSchema& m : select_model_for_capability(engine, ModelCapability::text_to_speech, std::nullopt))
    ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-local-on", "a-local-off"}));
  // With this flag the remote model remains in the list, giving three candidates instead of two.
  engine.keep_remote_speech_candidates = true;
  EXPECT_EQ(select_model_for_capability(engine, ModelCapability::text_to_speech, std::nullopt).size(), 3u);

  // Family rank: Kokoro bf16 before the 6-bit variant, both before other names.
  ModelSchema kokoro = model("z", kLocal, {ModelCapability::text_to_speech});
  // The family rank is read from the name, as the id "z" says nothing about it. A lower rank is
  // preferred.
  kokoro.name = "Kokoro-82M-bf16";
  kokoro.available = true;
  EXPECT_LT(speech_model_family(engine, ModelCapability::text_to_speech, kokoro),
            speech_model_family(engine, ModelCapability::text_to_speech, local_on));
}

TEST(CapabilitySelection, MediaModelsAreOnDeviceOnly) {
  UnifiedRegistry registry;
  // The model declares the capability but is remote, so the request ends with the same error as an
  // empty registry.
  registry.insert(model("remote-img", kRemote, {ModelCapability::image_generation}));
  ModelSelectionContext engine;
  engine.registry = &registry;
  try {
    select_model_for_capability_request(engine, ModelCapability::image_generation, std::nullopt);
    FAIL();
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.message(), "no models registered for capability ImageGeneration");
  }
  // Available models come before unavailable ones, so b-small is last despite its 100 MB. Between
  // the two available models, c-unsized precedes the 9000 MB a-big: a missing size sorts first,
  // against the order of the ids.
  ModelSchema big = model("a-big", kLocal, {ModelCapability::image_generation});
  big.cost.size_mb = 9000;
  big.available = true;
  ModelSchema small = model("b-small", kLocal, {ModelCapability::image_generation});
  small.cost.size_mb = 100;
  ModelSchema unsized = model("c-unsized", kLocal, {ModelCapability::image_generation});
  unsized.available = true;
  for (const ModelSchema& m : {big, small, unsized}) registry.insert(m);
  std::vector<std::string> ids;
  for (const ModelSchema& m : select_model_for_capability_request(engine, ModelCapability::image_generation, {}))
    ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-unsized", "a-big", "b-small"}));
}

TEST(LastResort, TheSmallestInstalledModelThatFitsFreeMemory) {
  UnifiedRegistry registry;
  ModelSchema small = model("small", kLocal, {ModelCapability::generate});
  small.cost.size_mb = 4000;
  ModelSchema big = model("big", kLocal, {ModelCapability::generate, ModelCapability::tool_use});
  big.cost.size_mb = 9000;
  ModelSchema vllm = model("vllm", VllmMlxSource{"e", "m"}, {ModelCapability::generate});
  // At 10 MB this would win on size, but the model_files_present callback below reports its files
  // as absent.
  ModelSchema missing = model("missing", kLocal, {ModelCapability::generate});
  missing.cost.size_mb = 10;
  for (const ModelSchema& m : {small, big, vllm, missing}) registry.insert(m);
  // 10 << 30 bytes is 10240 MB. The callback captures this variable by reference, so later
  // assignments change what the engine sees.
  std::optional<std::uint64_t> free = std::uint64_t{10} << 30;
  ModelSelectionContext engine;
  engine.registry = &registry;
  engine.model_files_present = [](const ModelSchema& m) { return m.id != "missing"; };
  engine.free_memory_bytes = [&] { return free; };
  // A model must fit together with 2048 MB of headroom: 4000 + 2048 = 6048, which is within 10240.
  // The false argument means tool use is not required.
  EXPECT_EQ(pick_last_resort_local_model(engine, false), "small");
  // Requiring tool use leaves just the big model, which does not fit; the smaller one is not
  // offered in its place.
  EXPECT_EQ(pick_last_resort_local_model(engine, true), std::nullopt);  // 9000 + 2048 > 10240
  free = std::uint64_t{5} << 30;
  EXPECT_EQ(pick_last_resort_local_model(engine, false), std::nullopt);  // 6048 > 5120
  // When free memory is unknown the size check is skipped, so the 9000 MB model is accepted.
  free = std::nullopt;
  EXPECT_EQ(pick_last_resort_local_model(engine, true), "big");
}

TEST(LastResort, FreeMemoryFromMeminfo) {
  // The figure is in kB and is multiplied by 1024, so 2048 kB gives 2097152 bytes.
  EXPECT_EQ(parse_meminfo_available("MemTotal: 100 kB\nMemAvailable:    2048 kB\n"), std::uint64_t{2048 * 1024});
  EXPECT_EQ(parse_meminfo_available("MemTotal: 100 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_available("MemAvailable: lots\n"), std::nullopt);
  // Multiplying this value by 1024 would overflow 64 bits, so the result stops at the maximum
  // instead of wrapping to a small number.
  EXPECT_EQ(parse_meminfo_available("MemAvailable: 18446744073709551615 kB\n"), UINT64_MAX);
  // Reads the real machine, so this check needs a platform that can report its available memory.
  EXPECT_TRUE(available_memory_bytes().has_value());
}

TEST(RequestHelpers, CachedTokensAndImages) {
  // The pair is cached and uncached tokens: 30 and 100 - 30 = 70. In the next call a cached count
  // of 500 is cut to the total of 100, which keeps the unsigned subtraction from going below zero.
  EXPECT_EQ(split_cached_prompt_tokens(100, 30, 90), std::make_pair(std::uint64_t{30}, std::uint64_t{70}));
  EXPECT_EQ(split_cached_prompt_tokens(100, 500, 9), std::make_pair(std::uint64_t{100}, std::uint64_t{0}));
  GenerateRequest r;
  EXPECT_FALSE(request_has_image_input(r));
  // A list that is present but empty does not count as image input, whereas a multimodal message
  // does, even one with no content filled in.
  r.images = std::vector<ContentBlock>{};
  EXPECT_FALSE(request_has_image_input(r));
  r.messages = std::vector<Message>{UserMultimodalMessage{}};
  EXPECT_TRUE(request_has_image_input(r));
}

// ---- Operations other subsystems call ------------------------------------------------------

TEST(SmallOperations, BlankTextAndJsonText) {
  EXPECT_EQ(keep_nonblank_text(std::nullopt), std::nullopt);
  // The no-break space counts as blank too, not just ASCII whitespace.
  for (const char* blank : {"", " \t ", "\u00A0"}) EXPECT_EQ(keep_nonblank_text(std::string(blank)), std::nullopt);
  // Text that is kept comes back unchanged, with its outer spaces.
  EXPECT_EQ(keep_nonblank_text(std::string(" word ")), " word ");

  // A null pointer means there is no value and gives nullopt, while a JSON null is a value and
  // gives the text "null".
  EXPECT_EQ(json_value_to_text(nullptr), std::nullopt);
  const kiv::json::Value string42 = kiv::json::parse("\"42\"");
  const kiv::json::Value number42 = kiv::json::parse("42");
  const kiv::json::Value null = kiv::json::parse("null");
  const kiv::json::Value object = kiv::json::parse("{ \"a\" : [1, true] }");
  const kiv::json::Value empty = kiv::json::parse("\"\"");
  // Strings lose their quotes, so the string "42" and the number 42 give the same text. Other
  // values are written as compact JSON.
  EXPECT_EQ(json_value_to_text(&string42), "42");
  EXPECT_EQ(json_value_to_text(&number42), "42");
  EXPECT_EQ(json_value_to_text(&null), "null");
  EXPECT_EQ(json_value_to_text(&object), "{\"a\":[1,true]}");
  EXPECT_EQ(json_value_to_text(&empty), "");
}

TEST(SmallOperations, TournamentJudgeAndFrontierSchemas) {
  const std::vector<std::string> agents = {"a", "b", "c"};
  // Without a named judge the last agent is taken. A named one is used as given, even if it is not
  // among the agents.
  EXPECT_EQ(pick_tournament_judge<std::string>(std::nullopt, agents), "c");
  EXPECT_EQ(pick_tournament_judge<std::string>(std::string("outsider"), agents), "outsider");

  // The vector starts with one element to show that schemas are appended: 1 + 2 records × 2
  // variants = 5. For each record the personal variant precedes the managed one.
  std::vector<ModelSchema> out(1);
  const std::vector<int> records = {1, 2};
  append_frontier_reference_schemas(records, "https://base", out, [](int record, bool managed, std::string_view base) {
    ModelSchema m;
    m.id = (managed ? "managed/" : "personal/") + std::to_string(record) + "@" + std::string(base);
    return m;
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].id, "personal/1@https://base");
  EXPECT_EQ(out[2].id, "managed/1@https://base");
  EXPECT_EQ(out[3].id, "personal/2@https://base");
  EXPECT_EQ(out[4].id, "managed/2@https://base");
}

TEST(SmallOperations, SnapshotDirectoriesOneAfterAnother) {
  test::TempDir root;
  std::filesystem::create_directories(root / "a-model");
  std::filesystem::create_directories(root / "b-plain");
  std::filesystem::create_directories(root / "c-model");
  // The name matches, but this is a regular file and must be skipped. The symbolic link made next
  // leads to a directory and does count.
  std::ofstream(root / "d-model-file") << "x";
  std::filesystem::create_directory_symlink(root / "a-model", root / "e-model-link");
  auto is_model = [](const std::filesystem::path& p) {
    return p.filename().string().find("model") != std::string::npos;
  };
  // The iterator is shared across calls: each call moves it past the directory it returns, so the
  // loop continues where it stopped and ends on nullopt.
  std::filesystem::directory_iterator listing(root.path());
  std::vector<std::string> found;
  while (auto next = find_next_model_snapshot_dir(listing, is_model)) found.push_back(next->filename().string());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a-model", "c-model", "e-model-link"}));

  test::TempDir empty;
  std::filesystem::directory_iterator none(empty.path());
  EXPECT_EQ(find_next_model_snapshot_dir(none, is_model), std::nullopt);
}

TEST(Registry, LookupsAndOrder) {
  UnifiedRegistry registry({model("b", kRemote, {ModelCapability::vision}), model("a", kLocal, {})});
  ModelSchema named = model("c", kRemote, {});
  named.name = "Pretty";
  registry.insert(named);
  // "b" was given first, so the front element shows sorting by id rather than by insertion.
  EXPECT_EQ(registry.sorted_models().front()->id, "a");
  // The id is "c"; the match comes from the name, ignoring case. An unknown text yields a null
  // pointer, so callers must check before dereferencing.
  EXPECT_EQ(registry.resolve("pretty")->id, "c");
  EXPECT_EQ(registry.resolve("b")->id, "b");
  EXPECT_EQ(registry.resolve("zzz"), nullptr);
  ASSERT_EQ(registry.models_with_capability(ModelCapability::vision).size(), 1u);
}

}  // namespace
}  // namespace kiv::inference
