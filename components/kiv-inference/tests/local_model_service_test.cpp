// The inference service with its real local hooks: tiny GGUF models served by a fake model hub,
// downloaded into the models directory by the service's own fetcher, loaded by the GGUF loader
// and answered through the dispatcher ("embed", "classify", "infer") and an engine proposal.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "kiv/base/diag_capture.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/inference/backend/embedding/embedding_backend.hpp"
#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/fake_hub.hpp"
#include "kiv/testing/gguf_models.hpp"
#include "tasks/classify/local_classify.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace local_model_service_test {

namespace fs = std::filesystem;
using json::Value;

// These ids are also relative paths: model_dir appends them to the models directory, so the part
// before the slash becomes a folder.
constexpr const char* kEmbedder = "test/tiny-embedding:f32";
constexpr const char* kChat = "test/tiny-chat:f32";
constexpr const char* kMoe = "test/tiny-moe:f32";

// The source names two repositories: the weights come from the one ending in -GGUF, the tokenizer
// from the plain one. add_to_hub publishes under the same two names, and both must change
// together.
ModelSchema local_schema(std::string id, std::string name, std::string repo) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.provider = "local";
  m.context_length = 256;
  m.capabilities = {ModelCapability::generate};
  m.cost.ram_mb = 1;
  m.source = LocalSource{repo + "-GGUF", "tiny.gguf", repo};
  return m;
}

// The bytes of a tiny model's two files.
struct ModelFiles {
  std::string gguf;
  std::string tokenizer;
};

// The scratch directories lie outside the models directory, so the service does not find these
// files and has to download them.
ModelFiles tiny_files(const fs::path& scratch, const kiv::testing::TinyModelOptions& options) {
  kiv::testing::write_tiny_model(scratch, options);
  return {test::read_text(scratch / "model.gguf"), test::read_text(scratch / "tokenizer.json")};
}

// Publishes three tiny models on a fake hub and builds a service that downloads from it. The tests
// reach the service through dispatch, then compare its replies with the same model loaded directly
// from the installed directory.
class LocalServiceTest : public ::testing::Test {
 protected:
  LocalServiceTest() : hub(server) {
    kiv::testing::TinyModelOptions embedder;
    embedder.with_output = false;
    add_to_hub("org/tiny-embedding", tiny_files(tmp / "scratch-embedding", embedder));
    kiv::testing::TinyModelOptions chat;
    chat.seed = 4;  // weights whose answers to the classification prompts below are not empty
    add_to_hub("org/tiny-chat", tiny_files(tmp / "scratch-chat", chat));
    kiv::testing::TinyModelOptions moe;
    moe.architecture = "qwen3moe";
    moe.moe = true;
    add_to_hub("org/tiny-moe", tiny_files(tmp / "scratch-moe", moe));
    service = build();
  }

  void add_to_hub(const std::string& repo, const ModelFiles& files) {
    hub.add_file(repo + "-GGUF", "tiny.gguf", files.gguf);
    hub.add_file(repo, "tokenizer.json", files.tokenizer, false);
  }

  // A service built the normal way: no hook replaced.
  std::shared_ptr<InferenceService> build(ServiceConfig config = {}) {
    // These settings replace whatever the caller passed, while others such as embedding_model are
    // kept. Building again in one test gives a service with nothing loaded in memory that still
    // sees the files already downloaded.
    config.data_dir = tmp / ".kiv";
    config.models_dir = tmp / "models";
    // Downloads go to the fake server, which is what lets the tests count them through
    // hub.downloads.
    config.inference.hub_endpoint = server.base_url();
    config.inference.hub_cache_root = tmp / "hub";
    config.default_embedding_model = "Tiny-Embedding";
    auto s = std::make_shared<InferenceService>(config, make_remote_backend(http::Client(), AccountServices{}));
    s->register_model(local_schema(kEmbedder, "Tiny-Embedding", "org/tiny-embedding"));
    s->register_model(local_schema(kChat, "Tiny-Chat", "org/tiny-chat"));
    s->register_model(local_schema(kMoe, "Tiny-Moe", "org/tiny-moe"));
    return s;
  }

  fs::path model_dir(const std::string& id) const { return tmp / "models" / id; }

  Value dispatch(std::string_view tool, const Value& params) {
    return kiv::testing::run(dispatch_service_request(*service, tool, params));
  }
  // Only InferenceError is turned into text; another exception leaves the helper and fails the
  // test.
  std::string dispatch_error(std::string_view tool, const Value& params) {
    try {
      dispatch(tool, params);
    } catch (const InferenceError& e) {
      return e.display();
    }
    // Matches none of the expected messages, so a call that wrongly succeeds shows up in the
    // caller's comparison.
    return "no error";
  }
  Value embed(std::vector<std::string> texts, bool is_query = false,
              std::optional<std::string> instruction = std::nullopt) {
    json::Array list(texts.begin(), texts.end());
    Value params = Value::object({{"texts", Value(std::move(list))}, {"is_query", is_query}});
    // The key is left out when no instruction is given, so the service falls back to its default.
    if (instruction) params.set("instruction", Value(*instruction));
    return dispatch("embed", params);
  }

  // Order matters: hub is constructed from server, so server comes first. Destruction runs
  // backwards, so the fixture lets go of its service before the hub, the server and the directory
  // disappear.
  test::TempDir tmp;
  kiv::testing::FakeHttpServer server;
  kiv::testing::FakeHub hub;
  std::shared_ptr<InferenceService> service;
};

// The embedding of one text by the installed model, loaded on its own.
std::vector<float> direct_embedding(const fs::path& dir, const std::string& text) {
  // Reads the files the service installed, so it can be called only after a request has downloaded
  // them.
  auto model = load_embedding_model(dir);
  return embed_forward(*model, text);
}

TEST_F(LocalServiceTest, EmbedDownloadsOnceAndAnswersOneUnitVectorPerTextInOrder) {
  // An empty list still loads (and so downloads) the model.
  EXPECT_EQ(json::write(embed({})), R"({"embeddings":[]})");
  EXPECT_EQ(hub.downloads("org/tiny-embedding-GGUF", "tiny.gguf"), 1u);
  ASSERT_TRUE(fs::exists(model_dir(kEmbedder) / "model.gguf"));
  EXPECT_TRUE(service->embedding_backend().loaded());

  const Value answer = embed({"hello", "world", "hello"});
  EXPECT_EQ(answer.as_object().size(), 1u);
  const auto& vectors = answer.find("embeddings")->as_array();
  ASSERT_EQ(vectors.size(), 3u);
  const std::vector<float> hello = direct_embedding(model_dir(kEmbedder), "hello");
  ASSERT_EQ(vectors[0].as_array().size(), hello.size());
  double norm = 0.0;
  for (std::size_t i = 0; i < hello.size(); ++i) {
    // Each 32-bit value is written as the 64-bit float of the same value.
    EXPECT_EQ(vectors[0].as_array()[i].as_f64(), static_cast<double>(hello[i])) << i;
    norm += hello[i] * static_cast<double>(hello[i]);
  }
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // Equal texts give equal vectors even with another text embedded between them, so no state
  // carries over from one text to the next.
  EXPECT_EQ(vectors[0], vectors[2]);
  EXPECT_NE(vectors[0], vectors[1]);
  EXPECT_EQ(hub.downloads("org/tiny-embedding-GGUF", "tiny.gguf"), 1u);
}

TEST_F(LocalServiceTest, QueryTextsAreEmbeddedInTheInstructionForm) {
  // An instruction counts only for queries; with is_query false the text is embedded as it stands.
  const Value plain_with_instruction = embed({"hello"}, false, std::string("ignored"));
  EXPECT_EQ(plain_with_instruction, embed({"hello"}));
  // Typing the template out by hand as plain text must give the same vector as asking for a query.
  EXPECT_EQ(embed({"hello"}, true), embed({"Instruct: Retrieve relevant memory facts\nQuery: hello"}));
  EXPECT_EQ(embed({"hello"}, true, std::string("Find the owner")), embed({"Instruct: Find the owner\nQuery: hello"}));
  EXPECT_NE(embed({"hello"}, true), plain_with_instruction);
}

TEST_F(LocalServiceTest, DamagedBlobIsPurgedAndPulledAgainOnce) {
  embed({"x"});  // installs model.gguf as a link into the hub cache
  const fs::path link = model_dir(kEmbedder) / "model.gguf";
  ASSERT_TRUE(fs::is_symlink(link));
  // Follows the link to the stored file. The damage has to hit the blob, because a damaged file
  // that is not a hub blob is not purged, as the next test shows.
  const fs::path blob = fs::canonical(link);
  ASSERT_EQ(blob.parent_path().filename(), "blobs");
  const std::string good = test::read_text(blob);
  std::string damaged = good;
  damaged[0] = 'X';  // the magic no longer reads
  test::write_text(blob, damaged);

  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  // The earlier service already holds the model in memory and would not read the damaged file, so
  // a new one is needed to trigger a load.
  service = build();
  const Value answer = embed({"hello"});
  EXPECT_EQ(answer.find("embeddings")->as_array().size(), 1u);
  // One download from the first install and one from the retry.
  EXPECT_EQ(hub.downloads("org/tiny-embedding-GGUF", "tiny.gguf"), 2u);
  EXPECT_EQ(test::read_text(model_dir(kEmbedder) / "model.gguf"), good);
  const auto mended = capture->find_event("embedding backend load failed; purged corrupt cache files and re-pulling once");
  ASSERT_TRUE(mended.has_value());
  EXPECT_EQ(mended->target, "kiv_inference");
  EXPECT_EQ(mended->level, base::diag::Level::info);  // mended here: nothing for the user to do
  EXPECT_EQ(mended->field_text("model"), "Tiny-Embedding");
  // A missing error field becomes an empty string, for which rfind gives npos, so the check fails
  // instead of reading an empty optional.
  EXPECT_EQ(mended->field_text("error").value_or("").rfind("inference failed: read gguf: ", 0), 0u);
}

TEST_F(LocalServiceTest, LoadFailuresWithNothingToPurgeOrAfterTheRetryAreReported) {
  // A damaged file that is no hub blob: nothing is purged, the first error stands, no new download.
  test::write_text(model_dir(kEmbedder) / "model.gguf", "not a gguf file");
  // With both files in place the model counts as installed, which is why no download is expected
  // below.
  test::write_text(model_dir(kEmbedder) / "tokenizer.json", "{}");
  const std::string intact = dispatch_error("embed", Value::object({{"texts", Value::array({"x"})}}));
  EXPECT_EQ(intact.rfind("inference failed: read gguf: ", 0), 0u) << intact;
  EXPECT_EQ(hub.downloads("org/tiny-embedding-GGUF", "tiny.gguf"), 0u);
  EXPECT_FALSE(service->embedding_backend().loaded());

  // A purge, then a re-pull whose bytes do not match their announced hash: that second error ends it.
  fs::remove_all(model_dir(kEmbedder));
  // Installs a good copy from the hub, so that this time there is a blob to purge.
  embed({"x"});
  const fs::path blob = fs::canonical(model_dir(kEmbedder) / "model.gguf");
  test::write_text(blob, "damaged");
  // Set only after the good install, so the wrong bytes are met by the re-pull alone.
  hub.corrupt("org/tiny-embedding-GGUF", "tiny.gguf", "served wrong");
  service = build();
  const std::string second = dispatch_error("embed", Value::object({{"texts", Value::array({"x"})}}));
  // The message is now a download error, not a GGUF one, which shows that the purge and the second
  // attempt took place.
  EXPECT_EQ(second.rfind("model download failed: tiny.gguf: ", 0), 0u) << second;
  EXPECT_FALSE(service->embedding_backend().loaded());
}

TEST_F(LocalServiceTest, EmbeddingModelTheHubCannotServeFailsWithTheDownloadError) {
  ServiceConfig config;
  config.embedding_model = "Tiny-Chat-Missing";
  service = build(config);
  // No text is needed to see the failure, since an empty list loads the model too.
  EXPECT_EQ(dispatch_error("embed", Value::object({{"texts", Value::array()}})), "model not found: Tiny-Chat-Missing");
  config.embedding_model = "absent";  // registered, but the hub has no such repository
  service = build(config);
  // Registering after the build is early enough because the model is looked up when a request
  // needs it. The setting says "absent" and the name is "Absent", so the lookup ignores case.
  service->register_model(local_schema("test/absent", "Absent", "org/absent"));
  const std::string error = dispatch_error("embed", Value::object({{"texts", Value::array({"x"})}}));
  EXPECT_EQ(error.rfind("model download failed: tiny.gguf: ", 0), 0u) << error;
}

// The answer of the tiny chat model to a request, computed with the model loaded on its own.
std::string direct_answer(const fs::path& dir, const GenerateRequest& request) {
  // Loads a second copy from the installed files, so the service must have downloaded them before
  // this is called.
  auto model = load_gguf_model(dir, LocalDevice::cpu);
  return run_local_generation(request, *model).text;
}

TEST_F(LocalServiceTest, ClassifyRunsTheTinyChatModelAndScoresItsAnswer) {
  // The answer depends on the labels (they are in the prompt): each request is checked against the
  // same request run on the model loaded on its own.
  const std::vector<std::vector<std::string>> label_lists = {
      {"Spam", "Not spam"}, {"zzzz", "O", "\u00d8 \u00f8"}, {}};
  // Guards the sum check below, which is skipped when every score is 0; at least one answer must
  // match a label for the test to mean something.
  bool some_label_matched = false;
  for (const auto& labels : label_lists) {
    const ClassifyRequest request{"hello world", labels, std::string("Tiny-Chat")};
    const Value scored = dispatch("classify", json::to_value(request));
    const std::string answer = direct_answer(model_dir(kChat), classification_generate_request(request));
    // The expected reply is built by passing the direct answer through the same scoring functions,
    // so this checks the path through the service rather than the scoring rules.
    EXPECT_EQ(scored, classify_reply(score_labels(request.labels, answer))) << answer;

    // Best first, every label back as written, the scores adding up to 1 unless all are 0.
    const auto& list = scored.find("classifications")->as_array();
    ASSERT_EQ(list.size(), labels.size());
    // A multiset ignores the order, which depends on the scores, but would still notice a label
    // lost or returned twice.
    std::multiset<std::string> returned;
    double sum = 0.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      returned.insert(list[i].find("label")->as_string());
      sum += list[i].find("score")->as_f64();
      if (i > 0) {
        EXPECT_GE(list[i - 1].find("score")->as_f64(), list[i].find("score")->as_f64());
      }
    }
    EXPECT_EQ(returned, std::multiset<std::string>(labels.begin(), labels.end()));
    if (sum > 0.0) {
      EXPECT_NEAR(sum, 1.0, 1e-12);
      some_label_matched = true;
    }
  }
  EXPECT_TRUE(some_label_matched) << "no answer of the tiny model matched a label";
  // Three requests for the same model needed one download.
  EXPECT_EQ(hub.downloads("org/tiny-chat-GGUF", "tiny.gguf"), 1u);
}

TEST_F(LocalServiceTest, ClassifyOnAModelTheRegistryDoesNotKnowFailsAndLoadsNothing) {
  EXPECT_EQ(dispatch_error("classify", Value::object({{"text", "t"}, {"labels", Value::array({"a"})}, {"model", "nope"}})),
            "model not found: nope");
  // An empty id means that no local model is loaded: the request failed at the lookup, before
  // anything was loaded.
  EXPECT_EQ(kiv::testing::run(service->loaded_local_model()), "");
  EXPECT_FALSE(fs::exists(tmp / "models" / "nope"));
}

TEST_F(LocalServiceTest, InferOnLocalModelsRunsTheRealGenerationLoop) {
  for (const char* id : {kChat, kMoe}) {
    GenerateRequest request;
    request.prompt = "hello world";
    request.model = id;
    // Temperature 0 makes generation repeatable, so the service and a separately loaded copy can
    // be compared word for word.
    request.params.temperature = 0.0;
    request.params.max_tokens = MaxTokens{8, true};
    const Value answer = dispatch("infer", json::to_value(request));
    // Has to come after the dispatch, which puts the model's files into model_dir.
    const std::string expected = direct_answer(model_dir(id), request);
    EXPECT_EQ(answer.find("text")->as_string(), expected) << id;
    // The fallback of 99 is above the limit of 8, so a missing count fails too.
    EXPECT_LE(answer.find("usage")->find("completion_tokens")->get_u64().value_or(99), 8u) << id;
    // In the second round this shows that the mixture-of-experts model has taken the place of the
    // chat model.
    EXPECT_EQ(kiv::testing::run(service->loaded_local_model()), id);
  }
}

TEST_F(LocalServiceTest, EngineProposalEmbedActionIsAnsweredByTheService) {
  auto rt = engine::new_runtime();
  // The adapter must be attached and the tool registered before the proposal starts, since the run
  // reaches the service through this runtime.
  rt->attachments.inference_service = std::make_shared<EngineInferenceService>(service);
  kiv::testing::run(engine::register_tool(*rt, "embed"));
  const auto proposal = json::read<ir::ActionProposal>(R"({"id":"p1","actions":[
      {"id":"a1","type":"tool_call","tool":"embed","parameters":{"texts":["hello","world"],"is_query":true}}]})");
  const ir::ProposalResult result = kiv::testing::run(engine::start_proposal_run(*rt, proposal));
  ASSERT_EQ(result.results.size(), 1u);
  // Stops here when the action gave no output, because the next check dereferences it; the printed
  // result then carries the reason.
  ASSERT_TRUE(result.results[0].output.has_value()) << json::write(result.results[0]);
  // The engine must pass the parameters on unchanged, is_query included, to get the same vectors
  // as a direct dispatch.
  EXPECT_EQ(*result.results[0].output, embed({"hello", "world"}, true));
}

}  // namespace
}  // namespace kiv::inference
