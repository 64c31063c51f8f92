#include "kiv/inference/backend/local_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/testing/gguf_models.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace local_model_test {

using kiv::testing::TinyModelOptions;
using kiv::testing::TinyWeightType;
using Ids = std::vector<std::uint32_t>;

std::string load_error(const std::filesystem::path& dir, LocalDevice device = LocalDevice::cpu) {
  try {
    load_gguf_model(dir, device);
  } catch (const InferenceError& e) {
    return e.display();
  }
  return "loaded";
}

std::string embedding_load_error(const std::filesystem::path& dir, std::optional<LocalDevice> device = {}) {
  try {
    load_embedding_model(dir, device);
  } catch (const InferenceError& e) {
    return e.display();
  }
  return "loaded";
}

TinyModelOptions moe_options() {
  TinyModelOptions o;
  o.architecture = "qwen3moe";
  o.moe = true;
  return o;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float d = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

TEST(LocalModelLoad, RefusesMetalAndCudaBeforeAnyFile) {
  const std::filesystem::path nowhere = "/nonexistent/kiv-model";
  EXPECT_EQ(load_error(nowhere, LocalDevice::metal), "device error: metal feature not enabled");
  EXPECT_EQ(load_error(nowhere, LocalDevice::cuda),
            "device error: CUDA is only available on Linux/Windows (macOS uses Metal/MLX)");
  EXPECT_EQ(embedding_load_error(nowhere, LocalDevice::metal), "device error: metal feature not enabled");
  EXPECT_EQ(embedding_load_error(nowhere, LocalDevice::cuda),
            "device error: CUDA is only available on Linux/Windows (macOS uses Metal/MLX)");
}

TEST(LocalModelLoad, ReportsEachFailingStep) {
  test::TempDir tmp;
  EXPECT_EQ(load_error(tmp / "absent"), "inference failed: open model: No such file or directory (os error 2)");
  EXPECT_EQ(embedding_load_error(tmp / "absent"),
            "inference failed: open embedding model: No such file or directory (os error 2)");
  std::filesystem::create_directories(tmp / "junk");
  std::ofstream(tmp / "junk" / "model.gguf") << "this is not a gguf file at all, just text";
  EXPECT_EQ(load_error(tmp / "junk").rfind("inference failed: read gguf: ", 0), 0u) << load_error(tmp / "junk");

  struct Case {
    std::string name;
    TinyModelOptions options;
    std::string want;
  };
  auto with = [](TinyModelOptions o, auto change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"missing key", with({}, [](auto& o) { o.drop_keys = {"qwen3.block_count"}; }),
       "inference failed: load weights: cannot find qwen3.block_count in metadata"},
      {"u64 key", with({}, [](auto& o) { o.keys_as_u64 = {"qwen3.attention.head_count"}; }),
       "inference failed: load weights: not a u32 U64(4)"},
      {"missing tensor", with({}, [](auto& o) { o.drop_tensors = {"blk.1.attn_q.weight"}; }),
       "inference failed: load weights: cannot find tensor info for blk.1.attn_q.weight"},
      {"missing key norm", with({}, [](auto& o) { o.drop_tensors = {"blk.0.attn_k_norm.weight"}; }),
       "inference failed: load weights: cannot find tensor info for blk.0.attn_k_norm.weight"},
      {"heads not a multiple", with({}, [](auto& o) { o.n_head = 3; o.n_head_kv = 2; }),
       "inference failed: load weights: the head count 3 is not a multiple of the key/value head count 2"},
      {"no key/value heads", with({}, [](auto& o) { o.n_head_kv = 0; }),
       "inference failed: load weights: the head count 4 is not a multiple of the key/value head count 0"},
      {"moe missing expert", with(moe_options(), [](auto& o) { o.drop_tensors = {"blk.1.ffn_up_exps.weight"}; }),
       "inference failed: load moe weights: cannot find tensor info for blk.1.ffn_up_exps.weight"},
      {"moe missing key", with(moe_options(), [](auto& o) { o.drop_keys = {"qwen3moe.expert_used_count"}; }),
       "inference failed: load moe weights: cannot find qwen3moe.expert_used_count in metadata"},
      {"no tokenizer", with({}, [](auto& o) { o.write_tokenizer = false; }),
       "tokenization error: load tokenizer: "},
  };
  for (const auto& c : cases) {
    const auto dir = tmp / c.name;
    kiv::testing::write_tiny_model(dir, c.options);
    EXPECT_EQ(load_error(dir).substr(0, c.want.size()), c.want) << c.name << ": " << load_error(dir);
  }
}

TEST(LocalModelLoad, ArchitectureSelectsTheModel) {
  test::TempDir tmp;
  for (const std::string arch : {"", "qwen3", "Qwen3MoE", "qwen3moe "}) {
    TinyModelOptions o;
    o.architecture = arch;
    kiv::testing::write_tiny_model(tmp / "m", o);
    EXPECT_EQ(load_gguf_model(tmp / "m", LocalDevice::cpu)->kind(), LocalModel::Kind::dense) << arch;
  }
  kiv::testing::write_tiny_model(tmp / "moe", moe_options());
  EXPECT_EQ(load_gguf_model(tmp / "moe", LocalDevice::cpu)->kind(), LocalModel::Kind::moe);
  // No experts: plain feed-forward blocks, the expert tensors never looked for.
  auto dense_moe = moe_options();
  dense_moe.n_expert = 0;
  kiv::testing::write_tiny_model(tmp / "moe0", dense_moe);
  auto model = load_gguf_model(tmp / "moe0", LocalDevice::cpu);
  EXPECT_EQ(model->kind(), LocalModel::Kind::moe);
  EXPECT_EQ(model->forward(Ids{1, 2}, 0).size(), kiv::testing::small_tokenizer_size());
  // No blocks: embedding, final norm and head only.
  auto no_blocks = moe_options();
  no_blocks.n_layer = 0;
  kiv::testing::write_tiny_model(tmp / "moe-empty", no_blocks);
  EXPECT_EQ(load_gguf_model(tmp / "moe-empty", LocalDevice::cpu)->forward(Ids{3}, 0).size(),
            kiv::testing::small_tokenizer_size());
}

TEST(LocalModelLoad, OutputHeadFallsBackOnlyWhenAbsent) {
  test::TempDir tmp;
  auto o = moe_options();
  o.with_output = false;
  kiv::testing::write_tiny_model(tmp / "tied", o);
  auto model = load_gguf_model(tmp / "tied", LocalDevice::cpu);
  EXPECT_TRUE(model->tied_output());
  EXPECT_EQ(model->forward(model->encode_text("hello"), 0).size(), kiv::testing::small_tokenizer_size());
  // A present but unusable output head is an error, not a silent switch to the embedding.
  TinyModelOptions bad;
  bad.output_rows = 7;
  kiv::testing::write_tiny_model(tmp / "bad", bad);
  EXPECT_EQ(load_error(tmp / "bad"),
            "inference failed: load weights: tensor output.weight has shape [64, 7], expected [64, 271]");
}

// The last-token logits of a prompt fed whole equal those of a prompt fed in parts.
TEST(LocalModelForward, IncrementalStepsMatchOnePass) {
  test::TempDir tmp;
  for (bool moe : {false, true}) {
    for (auto type : {TinyWeightType::f32, TinyWeightType::q8_0, TinyWeightType::q4_0}) {
      auto o = moe ? moe_options() : TinyModelOptions{};
      o.weights = type;
      const auto dir = tmp / (std::string(moe ? "moe" : "dense") + std::to_string(static_cast<int>(type)));
      kiv::testing::write_tiny_model(dir, o);
      auto model = load_gguf_model(dir, LocalDevice::cpu);
      const Ids ids = model->encode_text("hello world, abab <think> x y z 123");
      ASSERT_GT(ids.size(), 6u);
      model->clear_kv_cache();
      const auto whole = model->forward(ids, 0);
      model->clear_kv_cache();
      const std::size_t split = ids.size() - 4;
      auto last = model->forward(std::span(ids).first(split), 0);
      for (std::size_t i = split; i < ids.size(); ++i) last = model->forward(std::span(ids).subspan(i, 1), i);
      EXPECT_LT(max_difference(whole, last), 1e-4f) << dir;
      // And the model is not constant: another prompt gives other logits.
      model->clear_kv_cache();
      EXPECT_GT(max_difference(whole, model->forward(model->encode_text("ab"), 0)), 1e-3f);
    }
  }
}

// Single-token steps that cross into a longer attention window while the cache grows, and steps
// after a longer sequence was cleared, equal one pass over the same tokens.
TEST(LocalModelForward, StepsAcrossWindowsAndAfterALongerSequenceMatchOnePass) {
  test::TempDir tmp;
  for (bool moe : {false, true}) {
    auto o = moe ? moe_options() : TinyModelOptions{};
    o.n_ctx = 600;
    const auto dir = tmp / (moe ? "moe" : "dense");
    kiv::testing::write_tiny_model(dir, o);
    auto model = load_gguf_model(dir, LocalDevice::cpu);
    Ids ids(300);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 37 + 11) % 271);
    auto steps_from = [&](std::size_t split, std::size_t end) {
      model->clear_kv_cache();
      auto last = model->forward(std::span(ids).first(split), 0);
      for (std::size_t i = split; i < end; ++i) last = model->forward(std::span(ids).subspan(i, 1), i);
      return last;
    };
    auto one_pass = [&](std::size_t end) {
      model->clear_kv_cache();
      return model->forward(std::span(ids).first(end), 0);
    };
    // 250 cached positions grow to 300: the window and the cache pass 256 (steps first, so that
    // the cache grows while stepping).
    const auto stepped = steps_from(250, 300);
    EXPECT_LT(max_difference(stepped, one_pass(300)), 1e-4f) << dir;
    // The 300 rows of that pass stay in the cache while a shorter sequence steps over them.
    for (auto [split, end] : {std::pair<std::size_t, std::size_t>{3, 40}, {1, 2}}) {
      const auto short_steps = steps_from(split, end);
      EXPECT_LT(max_difference(short_steps, one_pass(end)), 1e-4f) << dir << " " << end;
    }
  }
}

TEST(LocalModelForward, RefusalsLeaveTheCacheUsable) {
  test::TempDir tmp;
  TinyModelOptions o;
  o.n_ctx = 8;
  kiv::testing::write_tiny_model(tmp / "m", o);
  auto model = load_gguf_model(tmp / "m", LocalDevice::cpu);
  const Ids ids{1, 2, 3, 4, 5, 6};
  auto first = model->forward(ids, 0);
  auto error = [&](Ids tokens, std::size_t pos) {
    try {
      model->forward(tokens, pos);
    } catch (const InferenceError& e) {
      return e.display();
    }
    return std::string("ran");
  };
  EXPECT_EQ(error({1, 2, 3}, 6), "inference failed: forward: positions up to 9 are beyond the model's 8 positions");
  EXPECT_EQ(error({100000}, 6), "inference failed: forward: token id 100000 is outside the vocabulary of 271 tokens");
  EXPECT_EQ(error({}, 6), "inference failed: forward: empty input");
  EXPECT_EQ(error({1}, 3), "inference failed: forward: start position 3 does not follow the 6 cached positions");
  // The cache still holds the six positions: the next step continues from them.
  const auto step = model->forward(Ids{7}, 6);
  model->clear_kv_cache();
  Ids all = ids;
  all.push_back(7);
  EXPECT_LT(max_difference(step, model->forward(all, 0)), 1e-4f);
}

TEST(LocalModelGeneration, DeterministicAtTemperatureZeroAndStopsAtTheRoom) {
  test::TempDir tmp;
  for (bool moe : {false, true}) {
    auto o = moe ? moe_options() : TinyModelOptions{};
    o.n_ctx = 96;
    kiv::testing::write_tiny_model(tmp / "m", o);
    auto model = load_gguf_model(tmp / "m", LocalDevice::cpu);
    model->set_threads(2);
    GenerateRequest request;
    request.prompt = "hello";
    request.params.temperature = 0.0;
    request.params.max_tokens.value = 200;
    const auto a = run_local_generation(request, *model);
    const auto b = run_local_generation(request, *model);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.completion_tokens, b.completion_tokens);
    // 96 positions: the generation ends where the room does, keeping its text, unless an end
    // token came first (the last token is sampled from position 95 and never fed back).
    EXPECT_LE(a.prompt_tokens + a.completion_tokens, 97u);
    EXPECT_GT(a.completion_tokens, 0u);
  }
}

TEST(EmbeddingModel, UnitVectorsZerosAndQueryTemplate) {
  test::TempDir tmp;
  TinyModelOptions o;
  o.with_output = false;
  kiv::testing::write_tiny_model(tmp / "e", o);
  auto model = load_embedding_model(tmp / "e");
  ASSERT_EQ(model->hidden_size(), 64u);
  const auto v = embed_forward(*model, "hello world");
  ASSERT_EQ(v.size(), 64u);
  float norm = 0.0f;
  for (float x : v) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  // The cache is emptied per call: the same text gives the same vector.
  EXPECT_EQ(embed_forward(*model, "hello world"), v);
  EXPECT_EQ(embed_forward(*model, ""), std::vector<float>(64, 0.0f));
  EXPECT_EQ(format_embedding_query(*model, "text", "Find"), embed_forward(*model, "Instruct: Find\nQuery: text"));
  EXPECT_NE(format_embedding_query(*model, "text", "Find"), embed_forward(*model, "text"));
  try {
    model->forward(Ids{1, 2, 3, 4}, 2, 0);
    ADD_FAILURE() << "a batch of 2 ran";
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.display(), "inference failed: forward: EmbeddingModelWeights only supports batch_size=1, got 2");
  }
}

TEST(EmbeddingModel, AppendedEndTokenAndDtype) {
  test::TempDir tmp;
  TinyModelOptions o;
  o.tokenizer.append_endoftext = true;
  kiv::testing::write_tiny_model(tmp / "a", o);
  o.general_dtype = 0;
  kiv::testing::write_tiny_model(tmp / "b", o);
  auto a = load_embedding_model(tmp / "a");
  auto b = load_embedding_model(tmp / "b");
  EXPECT_EQ(tokenize_embedding_input(*a, "ab"), (Ids{265, 266}));
  // The empty text still encodes to the appended end token, so it is embedded.
  EXPECT_NE(embed_forward(*a, ""), std::vector<float>(64, 0.0f));
  // Rotary angles are 32-bit whatever general.dtype says.
  EXPECT_LT(max_difference(embed_forward(*a, "hello world"), embed_forward(*b, "hello world")), 1e-6f);

  TinyModelOptions bad;
  bad.drop_keys = {"qwen3.rope.freq_base"};
  kiv::testing::write_tiny_model(tmp / "c", bad);
  EXPECT_EQ(embedding_load_error(tmp / "c"),
            "inference failed: load embedding weights: cannot find qwen3.rope.freq_base in metadata");
  bad = {};
  bad.n_head = 6;
  bad.n_head_kv = 4;
  kiv::testing::write_tiny_model(tmp / "d", bad);
  EXPECT_EQ(embedding_load_error(tmp / "d"),
            "inference failed: load embedding weights: the head count 6 is not a multiple of the key/value head "
            "count 4");
}

// Damaged files give load errors; the process survives every one.
// Every size the loader reads from the header, set alone to values the tensors do not follow:
// each load either succeeds or is refused with the load error, and nothing is allocated from a
// header value before it is checked against the tensors.
TEST(LocalModelLoad, HyperParametersOutOfLineWithTheTensorsAreRefused) {
  test::TempDir tmp;
  const std::vector<std::string> keys = {"attention.head_count", "attention.head_count_kv", "attention.key_length",
                                         "block_count", "embedding_length", "context_length",
                                         "expert_count", "expert_used_count"};
  const std::vector<std::uint32_t> values = {0, 1, 3, 4096, 65535, 1u << 31, 0xFFFFFFFFu};
  int round = 0;
  for (const bool moe : {false, true}) {
    for (const std::string& key : keys) {
      if (!moe && key.starts_with("expert")) continue;
      for (const std::uint32_t value : values) {
        TinyModelOptions o = moe ? moe_options() : TinyModelOptions{};
        o.n_layer = 1;
        const std::string full = (moe ? "qwen3moe." : "qwen3.") + key;
        o.key_values = {{full, value}};
        const auto dir = tmp / std::to_string(round++);
        kiv::testing::write_tiny_model(dir, o);
        try {
          auto model = load_gguf_model(dir, LocalDevice::cpu);
          model->forward(Ids{1, 2, 3}, 0);
        } catch (const InferenceError& e) {
          const std::string text = e.display();
          EXPECT_TRUE(text.starts_with("inference failed: load weights: ") ||
                      text.starts_with("inference failed: load moe weights: ") ||
                      text.starts_with("inference failed: "))
              << full << "=" << value << ": " << text;
        }
      }
    }
  }
  // The value that used to end the process: an embedding length of 2^31.
  TinyModelOptions o;
  o.key_values = {{"qwen3.embedding_length", 1u << 31}};
  kiv::testing::write_tiny_model(tmp / "wide", o);
  EXPECT_EQ(load_error(tmp / "wide"),
            "inference failed: load weights: tensor token_embd.weight has shape [64, " +
                std::to_string(kiv::testing::small_tokenizer_size()) + "], expected [2147483648, vocabulary]");
  // And a head width of 2^31 with no layer to check it against.
  o.key_values = {{"qwen3.attention.key_length", 1u << 31}, {"qwen3.block_count", 0}};
  kiv::testing::write_tiny_model(tmp / "no-layers", o);
  EXPECT_EQ(load_error(tmp / "no-layers"), "inference failed: load weights: unsupported head width 2147483648");
}

TEST(LocalModelLoad, DamagedFilesNeverAbort) {
  test::TempDir tmp;
  auto o = moe_options();
  o.n_layer = 1;
  kiv::testing::write_tiny_model(tmp / "good", o);
  std::ifstream in(tmp / "good" / "model.gguf", std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::create_directories(tmp / "bad");
  std::filesystem::copy_file(tmp / "good" / "tokenizer.json", tmp / "bad" / "tokenizer.json");
  // The damaged copy is the original with a few bytes changed or its end cut off; each round
  // changes the file in place and puts the original bytes back afterwards (rewriting the whole
  // file every round was most of this test's time).
  const auto bad = tmp / "bad" / "model.gguf";
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << original;
  const auto patch = [&bad](std::size_t at, std::string_view bytes) {
    std::fstream f(bad, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  };
  std::mt19937 rng(7);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 1500; ++round) {
    const int kind = round % 3;
    std::size_t cut = original.size();
    std::vector<std::size_t> flipped;
    if (kind == 0) {
      cut = std::uniform_int_distribution<std::size_t>(0, original.size() - 1)(rng);
      std::filesystem::resize_file(bad, cut);
    } else {
      // Flip bytes, mostly in the header where the structure lives.
      const std::size_t span = kind == 1 ? std::min<std::size_t>(original.size(), 2048) : original.size();
      for (int i = 0; i < 4; ++i) {
        flipped.push_back(std::uniform_int_distribution<std::size_t>(0, span - 1)(rng));
        patch(flipped.back(), std::string(1, static_cast<char>(rng())));
      }
    }
    try {
      auto model = load_gguf_model(tmp / "bad", LocalDevice::cpu);
      model->forward(Ids{1, 2, 3}, 0);
      ++loaded;
    } catch (const InferenceError&) {
      ++refused;
    }
    if (cut < original.size()) patch(cut, std::string_view(original).substr(cut));
    for (const std::size_t at : flipped) patch(at, std::string_view(original).substr(at, 1));
  }
  // The file is whole again: every round damaged the original, not the previous round's copy.
  std::ifstream again(bad, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), original);
  EXPECT_GT(refused, 50);
  EXPECT_EQ(loaded + refused, 1500);
}

}  // namespace
}  // namespace kiv::inference
