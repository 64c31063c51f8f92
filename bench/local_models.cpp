// Local models on the CPU: decode and prompt tokens/s of a synthetic Qwen3-0.6B-shaped file
// (Q8_0, Q4_0), mixture-of-experts tokens/s with peak RSS against the file size, embeddings per
// second at 64 and 512 tokens, and tokenizer MB/s on the real Qwen3 vocabulary.
//
// The reference, in the same run and the same iteration: the llama library that ships with the
// ggml sources (talk-llama), loading the same file with the same thread count and the same
// kernels (32-bit key/value cache, attention without the flash kernel, weights as stored rather
// than repacked), and the logits it gives for the same prompt (max_logit_diff). "ratio" is our
// speed over the reference's, the median of the iterations (target >= 0.9 for decode);
// `tokenizer_reference` is that library's tokenizer on the same text.
#include <benchmark/benchmark.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/testing/gguf_models.hpp"
#include "llama_vocab.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

using kiv::testing::TinyModelOptions;
using kiv::testing::TinyWeightType;
namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr auto kMs = benchmark::kMillisecond;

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

// Starts the llama library once, its log lines dropped.
void start_llama() {
  static const bool started = [] {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    return true;
  }();
  (void)started;
}

// The llama library on one of the synthetic files. The file carries no vocabulary: the library
// is told to read none and takes the vocabulary size from an override.
class LlamaReference {
 public:
  LlamaReference(const fs::path& file, const std::string& arch, std::uint32_t n_vocab) {
    start_llama();
    llama_model_kv_override overrides[3]{};  // the zeroed last entry ends the list
    overrides[0].tag = LLAMA_KV_OVERRIDE_TYPE_STR;
    std::snprintf(overrides[0].key, sizeof overrides[0].key, "tokenizer.ggml.model");
    std::snprintf(overrides[0].val_str, sizeof overrides[0].val_str, "none");
    overrides[1].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    std::snprintf(overrides[1].key, sizeof overrides[1].key, "%s.vocab_size", arch.c_str());
    overrides[1].val_i64 = n_vocab;
    llama_model_params mp = llama_model_default_params();
    mp.kv_overrides = overrides;
    mp.use_extra_bufts = false;  // the stored layout: no repacking into other kernels' blocks
    model_ = llama_model_load_from_file(file.c_str(), mp);
    if (!model_) throw std::runtime_error("the reference cannot load " + file.string());
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    cp.n_threads = cp.n_threads_batch = kThreads;
    cp.type_k = cp.type_v = GGML_TYPE_F32;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.no_perf = true;
    ctx_ = llama_init_from_model(model_, cp);
    if (!ctx_) throw std::runtime_error("the reference cannot make a context");
    // One pool kept for all passes, as our model keeps one (llama-bench attaches one too).
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(kThreads);
    pool_ = ggml_threadpool_new(&pool_params);
    if (pool_) llama_attach_threadpool(ctx_, pool_, pool_);
    n_vocab_ = n_vocab;
  }
  ~LlamaReference() {
    llama_free(ctx_);
    llama_model_free(model_);
    if (pool_) ggml_threadpool_free(pool_);
  }
  LlamaReference(const LlamaReference&) = delete;
  LlamaReference& operator=(const LlamaReference&) = delete;

  void clear() { llama_memory_clear(llama_get_memory(ctx_), true); }
  // The logits of the last id, copied out as our forward returns them.
  std::vector<float> forward(std::span<const std::uint32_t> ids) {
    std::vector<llama_token> tokens(ids.begin(), ids.end());
    if (llama_decode(ctx_, llama_batch_get_one(tokens.data(), static_cast<std::int32_t>(tokens.size()))) != 0)
      throw std::runtime_error("the reference decode failed");
    const float* logits = llama_get_logits_ith(ctx_, -1);
    return std::vector<float>(logits, logits + n_vocab_);
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  ggml_threadpool* pool_ = nullptr;
  std::size_t n_vocab_ = 0;
};

using Clock = std::chrono::steady_clock;

// Seconds of 32 single-token steps after a 32-token prompt (untimed) through `forward`.
template <class Forward>
double time_decode(Forward&& forward, std::uint32_t vocab) {
  const auto prompt_ids = token_ids(32, vocab);
  forward(std::span<const std::uint32_t>(prompt_ids), 0);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(i * 31 + 5);
    benchmark::DoNotOptimize(forward(std::span(&id, 1), prompt_ids.size() + i));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ours and the reference take turns in every iteration, so that a change of machine load hits
// both, and go first in alternate iterations; before each turn a pause lets the other side's
// idle threads stop polling. Each side returns the seconds it timed. Reports our tokens/s, the
// reference's and the median of the iterations' ratios (reference time over ours).
template <class Ours, class Theirs>
void take_turns(benchmark::State& state, std::size_t tokens, Ours&& ours, Theirs&& theirs) {
  using namespace std::chrono_literals;
  std::vector<double> ratios;
  double ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    double t = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      std::this_thread::sleep_for(300ms);
      if ((turn == 0) == (ratios.size() % 2 == 0))
        t = ours();
      else
        r = theirs();
    }
    ours_total += t;
    theirs_total += r;
    ratios.push_back(r / t);
    state.SetIterationTime(t);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t count = ratios.size();
  state.counters["tokens/s"] = static_cast<double>(tokens * count) / ours_total;
  state.counters["ref_tokens/s"] = static_cast<double>(tokens * count) / theirs_total;
  state.counters["ratio"] = count % 2 ? ratios[count / 2] : (ratios[count / 2 - 1] + ratios[count / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void decode(benchmark::State& state, TinyWeightType type, const char* name) {
  const fs::path dir = model_dir(name, qwen3_0_6b(type));
  auto model = kiv::inference::load_gguf_model(dir, kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  LlamaReference reference(dir / "model.gguf", "qwen3", 151936);
  auto ours = [&](std::span<const std::uint32_t> ids, std::size_t pos) { return model->forward(ids, pos); };
  auto theirs = [&](std::span<const std::uint32_t> ids, std::size_t) { return reference.forward(ids); };
  take_turns(
      state, 32, [&] { return model->clear_kv_cache(), time_decode(ours, 151936); },
      [&] { return reference.clear(), time_decode(theirs, 151936); });
  // The reference computes the same model: the largest logit difference after one prompt.
  model->clear_kv_cache();
  reference.clear();
  const auto ids = token_ids(8, 151936);
  const auto a = model->forward(ids, 0), b = reference.forward(ids);
  double diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= diff)) diff = d;  // a NaN on either side shows
  }
  state.counters["max_logit_diff"] = diff;
}

void prompt(benchmark::State& state, TinyWeightType type, const char* name) {
  const fs::path dir = model_dir(name, qwen3_0_6b(type));
  auto model = kiv::inference::load_gguf_model(dir, kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  LlamaReference reference(dir / "model.gguf", "qwen3", 151936);
  const auto ids = token_ids(static_cast<std::size_t>(state.range(0)), 151936);
  take_turns(
      state, ids.size(),
      [&] {
        model->clear_kv_cache();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model->forward(ids, 0));
        return seconds_since(start);
      },
      [&] {
        reference.clear();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(reference.forward(ids));
        return seconds_since(start);
      });
}

// The kernel's resident-memory figures of this process in MiB: "VmRSS:" now, "VmHWM:" the peak
// since the last reset_peak_rss().
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0.0;
}

// Peak RSS covers our model alone: the reference is loaded once it has been read. model_peak_MiB
// leaves out what the process held before loading.
void moe_decode(benchmark::State& state) {
  const fs::path dir = model_dir("moe", small_moe());
  reset_peak_rss();
  const double before = status_mib("VmRSS:");
  auto model = kiv::inference::load_gguf_model(dir, kiv::inference::LocalDevice::cpu);
  model->set_threads(kThreads);
  auto ours = [&](std::span<const std::uint32_t> ids, std::size_t pos) { return model->forward(ids, pos); };
  model->clear_kv_cache();
  time_decode(ours, 32768);
  const double peak = status_mib("VmHWM:");
  LlamaReference reference(dir / "model.gguf", "qwen3moe", 32768);
  auto theirs = [&](std::span<const std::uint32_t> ids, std::size_t) { return reference.forward(ids); };
  take_turns(
      state, 32, [&] { return model->clear_kv_cache(), time_decode(ours, 32768); },
      [&] { return reference.clear(), time_decode(theirs, 32768); });
  state.counters["peak_rss_MiB"] = peak;
  state.counters["model_peak_MiB"] = peak - before;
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
  const std::string path = kiv::testing::qwen3_tokenizer_json();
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

void tokenizer_reference(benchmark::State& state) {
  const std::string path = kiv::testing::qwen3_tokenizer_json();
  if (path.empty()) {
    state.SkipWithError("the Qwen3 tokenizer.json was not fetched");
    return;
  }
  start_llama();
  const auto vocab = kiv::testing::load_llama_vocab(path);
  const std::string text = corpus_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vocab->tokenize(text, false, true));
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(tokenizer_reference)->Unit(benchmark::kMillisecond);

std::string corpus_text() {
  std::ostringstream corpus;
  for (int i = 0; i < 200; ++i)
    corpus << "The quick brown fox jumps over the lazy dog " << i << ". Tokenization isn't trivial: ünïcödé, "
           << "日本語のテキスト, emoji 🤖, code `for (int i = 0; i < n; ++i) sum += a[i];`\n";
  return corpus.str();
}

// Fixed iterations: the ratio is a median of turns, whatever the machine's load does.
BENCHMARK_CAPTURE(decode, q8_0, TinyWeightType::q8_0, "q8")->Iterations(7)->UseManualTime()->Unit(kMs);
BENCHMARK_CAPTURE(prompt, q8_0, TinyWeightType::q8_0, "q8")->Arg(128)->Iterations(7)->UseManualTime()->Unit(kMs);
BENCHMARK_CAPTURE(decode, q4_0, TinyWeightType::q4_0, "q4")->Iterations(7)->UseManualTime()->Unit(kMs);
BENCHMARK_CAPTURE(prompt, q4_0, TinyWeightType::q4_0, "q4")->Arg(128)->Iterations(7)->UseManualTime()->Unit(kMs);
BENCHMARK(moe_decode)->Iterations(7)->UseManualTime()->Unit(kMs);
BENCHMARK(embeddings)->Arg(64)->Arg(512)->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
