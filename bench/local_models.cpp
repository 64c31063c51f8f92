// Local models on the CPU: decode and prompt tokens/s of a synthetic Qwen3-0.6B-shaped file
// (Q8_0, Q4_0), mixture-of-experts tokens/s with peak RSS against the file size, embeddings per
// second at 64 and 512 tokens, and tokenizer MB/s on the real Qwen3 vocabulary.
//
// References in the same run: `reference_pass`, one pass of the same quantized matrix-vector
// kernels over every weight matrix of the file, without attention, cache or loop (decode tokens/s
// over its passes/s is the overhead ratio, target >= 0.9); `tokenizer_reference`, the llama
// tokenizer copy of the ggml sources on the same text.
#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/testing/gguf_models.hpp"
#if KIV_HAVE_LLAMA_VOCAB
#include "llama_vocab.hpp"
#endif

namespace {

using kiv::testing::TinyModelOptions;
using kiv::testing::TinyWeightType;
namespace fs = std::filesystem;

constexpr int kThreads = 4;

// The synthetic model files (about 2 GiB), removed when the program ends.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("kiv-bench-local-models-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

TinyModelOptions qwen3_0_6b(TinyWeightType type) {
  TinyModelOptions o;
  o.n_vocab = 151936;
  o.n_embd = 1024;
  o.n_head = 16;
  o.n_head_kv = 8;
  o.head_dim = 128;
  o.n_layer = 28;
  o.n_ff = 3072;
  o.n_ctx = 4096;
  o.weights = type;
  o.rope_base = 1000000.0f;
  return o;
}

TinyModelOptions small_moe() {
  TinyModelOptions o;
  o.architecture = "qwen3moe";
  o.moe = true;
  o.n_vocab = 32768;
  o.n_embd = 1024;
  o.n_head = 16;
  o.n_head_kv = 4;
  o.head_dim = 64;
  o.n_layer = 8;
  o.n_expert = 32;
  o.n_expert_used = 4;
  o.n_ff_exp = 512;
  o.n_ctx = 4096;
  o.weights = TinyWeightType::q8_0;
  return o;
}

const fs::path& model_dir(const std::string& name, const TinyModelOptions& options) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(name);
  if (it == made.end()) {
    kiv::testing::write_tiny_model(bench_dir() / name, options);
    it = made.emplace(name, bench_dir() / name).first;
  }
  return it->second;
}

std::vector<std::uint32_t> token_ids(std::size_t n, std::uint32_t vocab) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 13) % vocab);
  return ids;
}

void decode(benchmark::State& state, TinyWeightType type, const char* name) {
  auto model = kiv::inference::load_gguf_model(model_dir(name, qwen3_0_6b(type)), kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  const auto prompt = token_ids(32, 151936);
  std::size_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model->clear_kv_cache();
    model->forward(prompt, 0);
    state.ResumeTiming();
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint32_t id = static_cast<std::uint32_t>(i * 31 + 5);
      benchmark::DoNotOptimize(model->forward(std::span(&id, 1), prompt.size() + i));
    }
    tokens += 32;
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void prompt(benchmark::State& state, TinyWeightType type, const char* name) {
  auto model = kiv::inference::load_gguf_model(model_dir(name, qwen3_0_6b(type)), kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  const auto ids = token_ids(static_cast<std::size_t>(state.range(0)), 151936);
  std::size_t tokens = 0;
  for (auto _ : state) {
    model->clear_kv_cache();
    benchmark::DoNotOptimize(model->forward(ids, 0));
    tokens += ids.size();
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// The reference: one matrix-vector product per weight matrix of the file with the same kernels.
void reference_pass(benchmark::State& state, TinyWeightType type, const char* name) {
  const fs::path file = model_dir(name, qwen3_0_6b(type)) / "model.gguf";
  ggml_context* data = nullptr;
  gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &data;
  gguf_context* gguf = gguf_init_from_file(file.c_str(), params);
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_threadpool_params pool_params = ggml_threadpool_params_default(kThreads);
  ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
  ggml_backend_cpu_set_threadpool(backend, pool);
  ggml_backend_cpu_set_n_threads(backend, kThreads);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  ggml_init_params gp{};
  gp.mem_size = ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false);
  gp.no_alloc = true;
  ggml_context* ctx = ggml_init(gp);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 4096, false);
  std::vector<ggml_tensor*> inputs;
  for (ggml_tensor* t = ggml_get_first_tensor(data); t; t = ggml_get_next_tensor(data, t)) {
    if (ggml_n_dims(t) < 2 || std::string(ggml_get_name(t)) == "token_embd.weight") continue;
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, t->ne[0]);
    ggml_set_input(x);
    inputs.push_back(x);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, t, x));
  }
  ggml_gallocr_alloc_graph(galloc, graph);
  for (ggml_tensor* x : inputs) {
    std::vector<float> ones(static_cast<std::size_t>(x->ne[0]), 0.5f);
    ggml_backend_tensor_set(x, ones.data(), 0, ggml_nbytes(x));
  }
  std::size_t passes = 0;
  for (auto _ : state) {
    ggml_backend_graph_compute(backend, graph);
    ++passes;
  }
  state.counters["passes/s"] = benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate);
  ggml_gallocr_free(galloc);
  ggml_free(ctx);
  ggml_backend_free(backend);
  ggml_threadpool_free(pool);
  gguf_free(gguf);
  ggml_free(data);
}

void moe_decode(benchmark::State& state) {
  const fs::path dir = model_dir("moe", small_moe());
  auto model = kiv::inference::load_gguf_model(dir, kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  const auto prompt_ids = token_ids(32, 32768);
  std::size_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model->clear_kv_cache();
    model->forward(prompt_ids, 0);
    state.ResumeTiming();
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint32_t id = static_cast<std::uint32_t>(i * 31 + 5);
      benchmark::DoNotOptimize(model->forward(std::span(&id, 1), prompt_ids.size() + i));
    }
    tokens += 32;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(dir / "model.gguf")) / (1024.0 * 1024.0);
}

void embeddings(benchmark::State& state) {
  TinyModelOptions o = qwen3_0_6b(TinyWeightType::q8_0);
  o.with_output = false;
  auto model = kiv::inference::load_embedding_model(model_dir("embedder", o));
  model->set_threads(kThreads);
  const auto ids = token_ids(static_cast<std::size_t>(state.range(0)), 151936);
  std::size_t done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model->forward(ids, 1, 0));
    ++done;
  }
  state.counters["embeddings/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

std::string corpus_text();

void tokenizer(benchmark::State& state) {
  const std::string path = KIV_QWEN3_TOKENIZER_JSON;
  if (path.empty()) {
    state.SkipWithError("the Qwen3 tokenizer.json was not fetched");
    return;
  }
  const auto t = kiv::inference::Tokenizer::from_file(path).value();
  const std::string text = corpus_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.encode(text));
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

#if KIV_HAVE_LLAMA_VOCAB
void tokenizer_reference(benchmark::State& state) {
  const auto vocab = kiv::testing::load_llama_vocab(KIV_QWEN3_TOKENIZER_JSON);
  const std::string text = corpus_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vocab->tokenize(text, false, true));
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(tokenizer_reference)->Unit(benchmark::kMillisecond);
#endif

std::string corpus_text() {
  std::ostringstream corpus;
  for (int i = 0; i < 200; ++i)
    corpus << "The quick brown fox jumps over the lazy dog " << i << ". Tokenization isn't trivial: ünïcödé, "
           << "日本語のテキスト, emoji 🤖, code `for (int i = 0; i < n; ++i) sum += a[i];`\n";
  return corpus.str();
}

BENCHMARK_CAPTURE(reference_pass, q8_0, TinyWeightType::q8_0, "q8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, q8_0, TinyWeightType::q8_0, "q8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt, q8_0, TinyWeightType::q8_0, "q8")->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reference_pass, q4_0, TinyWeightType::q4_0, "q4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, q4_0, TinyWeightType::q4_0, "q4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt, q4_0, TinyWeightType::q4_0, "q4")->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(moe_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(embeddings)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
