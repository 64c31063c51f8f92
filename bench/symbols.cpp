// Source-symbol extraction over Debian's Python 3.11 standard library (every .py file under
// /usr/lib/python3.11, read into memory first), beside a bare parse of the same files with the
// same grammar and Debian's universal-ctags over the same directory, in the same run; and the
// prompt classifier's latency with the real symbol probe.
//
//   BM_BareParse       parser, parse, release: no tree walk
//   BM_Extract         extract_symbols on each file (parse and Python extractor)
//   BM_Ctags           ctags -R --languages=Python -f - <dir>, its output read from a pipe
//   BM_ClassifyProse   a prompt of ten 200-line fenced blocks of prose that no language takes:
//                      every block is tried five times (the worst case), under the probe's
//                      default limits
//   BM_ClassifyProseUnbounded  the same without limits
//   BM_ClassifyRust    the same prompt with Rust in the first block: one parse
//
// Counters: files_per_s and MB_per_s; ratio = time / bare parse time. The classifier rows give
// the time per prompt. The target: extraction within 1.3 times the bare parse.
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kiv/ast/symbols.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"
#include "kiv/inference/routing/symbol_probe.hpp"

extern "C" const TSLanguage* tree_sitter_python(void);

namespace {

using Clock = std::chrono::steady_clock;
const std::filesystem::path kStdlib = "/usr/lib/python3.11";

struct Corpus {
  std::vector<std::string> files;
  double megabytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(kStdlib, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".py") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::size_t bytes = 0;
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out.files.push_back(text.str());
      bytes += out.files.back().size();
    }
    out.megabytes = static_cast<double>(bytes) / 1e6;
    return out;
  }();
  return c;
}

double g_bare_seconds = 0;

void set_counters(benchmark::State& state, double seconds_per_pass) {
  const Corpus& c = corpus();
  const auto passes = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(c.files.size()) * passes, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(c.megabytes * passes, benchmark::Counter::kIsRate);
  if (g_bare_seconds > 0) state.counters["ratio"] = seconds_per_pass / g_bare_seconds;
}

void BM_BareParse(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.files.empty()) return state.SkipWithError("no Python standard library under /usr/lib/python3.11");
  const auto bare_parse = [](const std::string& file) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_python());
    TSTree* tree = ts_parser_parse_string(parser, nullptr, file.data(), static_cast<std::uint32_t>(file.size()));
    benchmark::DoNotOptimize(tree);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  };
  // One untimed pass first, so that neither row pays for the first touch of the grammar's tables.
  for (const std::string& file : c.files) bare_parse(file);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const std::string& file : c.files) bare_parse(file);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  g_bare_seconds = total / static_cast<double>(state.iterations());
  set_counters(state, g_bare_seconds);
}

void BM_Extract(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.files.empty()) return state.SkipWithError("no Python standard library under /usr/lib/python3.11");
  double total = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    symbols = 0;
    for (const std::string& file : c.files) {
      const auto result = kiv::ast::extract_symbols(file, kiv::ast::SourceLanguage::Python);
      if (result) symbols += result->symbols.size();
    }
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  set_counters(state, total / static_cast<double>(state.iterations()));
  state.counters["symbols"] = static_cast<double>(symbols);
}

void BM_Ctags(benchmark::State& state) {
  const auto ctags = kiv::base::find_program("ctags");
  if (!ctags) return state.SkipWithError("ctags not found (Debian package universal-ctags)");
  kiv::base::ProcessSpec spec;
  spec.program = ctags->string();
  spec.args = {"-R", "--languages=Python", "-f", "-", kStdlib.string()};
  spec.stdin_mode = kiv::base::Stdio::null;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const kiv::base::ProcessResult r = kiv::base::run_process(spec);
    benchmark::DoNotOptimize(r.stdout_data.size());
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  set_counters(state, total / static_cast<double>(state.iterations()));
}

// Ten fenced blocks of 200 lines each; the first holds Rust when `rust_first`.
std::string ten_blocks(bool rust_first) {
  std::string prompt = "Please look at these notes.\n";
  for (int b = 0; b < 10; ++b) {
    prompt += "```\n";
    for (int line = 0; line < 200; ++line) {
      if (rust_first && b == 0) {
        prompt += "fn step" + std::to_string(line) + "(x: u32) -> u32 { x + " + std::to_string(line) + " }\n";
      } else {
        prompt += "The meeting on day " + std::to_string(line) + " went well, and everyone agreed to meet again.\n";
      }
    }
    prompt += "```\n";
  }
  return prompt;
}

void classify(benchmark::State& state, bool rust_first, kiv::inference::SymbolProbeLimits limits = {}) {
  const auto probe = kiv::inference::make_symbol_probe(limits);
  if (!probe) return state.SkipWithError("built without the source-symbol extractor");
  const std::string prompt = ten_blocks(rust_first);
  const auto expected = rust_first ? kiv::inference::TaskComplexity::Code : kiv::inference::TaskComplexity::Complex;
  for (auto _ : state) {
    if (kiv::inference::classify_prompt_task(prompt, probe.get()) != expected)
      return state.SkipWithError("unexpected classification");
  }
}

void BM_ClassifyProse(benchmark::State& state) { classify(state, false); }
void BM_ClassifyRust(benchmark::State& state) { classify(state, true); }
// Without the probe's limits: what each prose attempt costs the parser's error recovery.
void BM_ClassifyProseUnbounded(benchmark::State& state) {
  classify(state, false, {std::numeric_limits<std::size_t>::max(), std::chrono::hours(1)});
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ctags)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ClassifyProse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyRust)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyProseUnbounded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
