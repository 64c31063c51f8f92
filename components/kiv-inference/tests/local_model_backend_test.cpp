/*
 * Runs an EmbeddingBackend against a generated tiny model through a hand-made source, so that
 * loads, purges and retries can be counted. The fixture writes the model files, and its two
 * callbacks add to the counters and hand back the directory or a configured purge count. One test
 * questions a healthy model several times and expects a single locate. The other damages
 * model.gguf and checks the outcome with and without a successful purge.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "kiv/base/diag_capture.hpp"
#include "kiv/inference/backend/embedding/embedding_backend.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/json/json.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/gguf_models.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace local_model_backend_test {

struct Fixture {
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "embedder";
  std::atomic<int> located{0};
  std::atomic<int> purged{0};
  // What the purge callback reports as removed. At 0 the backend keeps its first load error; at 1
  // it locates the model again and retries.
  std::size_t purge_removes = 0;
  std::function<void()> on_purge;  // repairs the directory, like a fresh download

  Fixture() {
    kiv::testing::TinyModelOptions o;
    o.with_output = false;
    kiv::testing::write_tiny_model(dir, o);
  }
  EmbeddingBackend backend() {
    EmbeddingBackend::Source source;
    source.name = "tiny-embedder";
    // Both callbacks capture this, so the fixture must stay in place and outlive the backends
    // built from it.
    source.locate = [this]() -> boost::asio::awaitable<std::filesystem::path> {
      ++located;
      co_return dir;
    };
    source.purge = [this](const std::filesystem::path&) {
      ++purged;
      if (on_purge) on_purge();
      return purge_removes;
    };
    return EmbeddingBackend(std::move(source));
  }
};

TEST(EmbeddingBackend, LoadsOnceAndAnswersInOrder) {
  Fixture f;
  auto backend = f.backend();
  EmbedRequest request;
  request.texts = {"hello", "", "world"};
  const auto reply = kiv::testing::run(backend.embed(request));
  const auto& list = reply.find("embeddings")->as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_array().size(), 64u);
  // An empty text keeps its place in the reply but gets zeros instead of a unit vector.
  for (const auto& x : list[1].as_array()) EXPECT_EQ(x.as_f64(), 0.0);
  double norm = 0.0;
  for (const auto& x : list[2].as_array()) norm += x.as_f64() * x.as_f64();
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // Query texts use the default instruction.
  request.texts = {"hello"};
  request.is_query = true;
  const auto query = kiv::testing::run(backend.embed(request));
  request.texts = {"Instruct: Retrieve relevant memory facts\nQuery: hello"};
  request.is_query = false;
  EXPECT_EQ(query, kiv::testing::run(backend.embed(request)));
  request.texts = {};
  EXPECT_EQ(kiv::json::to_string(kiv::testing::run(backend.embed(request))), "{\"embeddings\":[]}");
  // Four calls, the empty list among them, needed one locate: the loaded model is kept between
  // calls.
  EXPECT_EQ(f.located.load(), 1);
  EXPECT_EQ(f.purged.load(), 0);
}

TEST(EmbeddingBackend, PurgesAndRetriesOnce) {
  Fixture f;
  std::ofstream(f.dir / "model.gguf", std::ios::trunc) << "damaged";
  // Nothing purged: the first error stands, nothing is loaded.
  {
    auto backend = f.backend();
    EmbedRequest request{{"x"}, std::nullopt, std::nullopt, false};
    try {
      kiv::testing::run(backend.embed(request));
      ADD_FAILURE() << "embedded with a damaged model";
    } catch (const InferenceError& e) {
      // rfind from position 0 matches only at the start, so this compares the prefix and leaves
      // the reader's own wording open.
      EXPECT_EQ(std::string(e.display()).rfind("inference failed: read gguf: ", 0), 0u) << e.display();
    }
    EXPECT_FALSE(backend.loaded());
    EXPECT_EQ(f.located.load(), 1);
  }
  // A purge that removed the file and a download that brings a good one: loaded on the retry.
  f.located = 0;
  f.purge_removes = 1;
  f.on_purge = [&] {
    kiv::testing::TinyModelOptions o;
    o.with_output = false;
    kiv::testing::write_tiny_model(f.dir, o);
  };
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  // Must be in force before embed runs, because the event is looked up in what this collector
  // caught.
  base::diag::ScopedCollector scope(capture);
  auto backend = f.backend();
  EmbedRequest request{{"x"}, std::nullopt, std::nullopt, false};
  EXPECT_EQ(kiv::testing::run(backend.embed(request)).find("embeddings")->as_array().size(), 1u);
  // One locate found the damaged file, the second came after on_purge had written a good one.
  EXPECT_EQ(f.located.load(), 2);
  const auto warning = capture->find_event("embedding backend load failed; purged corrupt cache files and re-pulling once");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->target, "kiv_inference");
}

}  // namespace
}  // namespace kiv::inference
