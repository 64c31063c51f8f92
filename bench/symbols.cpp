// Source-symbol extraction over six real trees, each beside a bare parse of the same files with
// the same grammar and Debian's universal-ctags over the same directory, in the same run; and the
// prompt classifier's latency with the real symbol probe.
//
//   Python      every .py file under /usr/lib/python3.11 (Debian's standard library)
//   JavaScript  every .js file under the installed npm's global root (`npm root -g`)
//   Go          every .go file under /usr/share/go-1.19/src (Debian's golang-1.19-src, which
//               scripts/bench.sh installs)
//   C           every .h file under /usr/include/openssl (Debian's libssl-dev)
//   CppBoost    every .hpp file under /usr/include/boost (Debian's Boost headers)
//   CppProject  every .cpp and .hpp file under this project's components/
//
// The files are read into memory first. Rows per language L:
//   BM_BareParse/L     parser, parse, release: no tree walk
//   BM_Extract/L       extract_symbols on each file (parse and the language's extractor);
//                      allowance_use = the largest share of its work allowance any file's parse
//                      reached (an untimed pass; 1 would stop the parse)
//   BM_Ctags/L         ctags -R --languages=L --langmap=L:<extensions> -f - <dir>, its output read
//                      from a pipe (the map keeps ctags to the files the other rows read)
//   BM_PeakMemory/L    (C and C++ trees) the largest file of the tree parsed bare once and
//                      extracted once; counters: its size, and how far each raised the process's
//                      peak resident memory above what was resident before (free heap memory is
//                      given back first, and the kernel's peak is reset through
//                      /proc/self/clear_refs)
// and the classifier rows:
//   BM_ClassifyProse   a prompt of ten 200-line fenced blocks of prose that no language takes:
//                      every block is tried five times (the worst case), under the probe's
//                      default limits
//   BM_ClassifyProseUnbounded  the same without limits
//   BM_ClassifyRust    the same prompt with Rust in the first block: one parse
//
// Counters: files_per_s and MB_per_s; ratio = time / the same language's bare parse time. The
// classifier rows give the time per prompt. The target: extraction within 1.3 times the bare
// parse.
#include <malloc.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"
#include "kiv/inference/routing/symbol_probe.hpp"
#include "kiv/testing/build_paths.hpp"

extern "C" const TSLanguage* tree_sitter_python(void);
extern "C" const TSLanguage* tree_sitter_javascript(void);
extern "C" const TSLanguage* tree_sitter_go(void);
extern "C" const TSLanguage* tree_sitter_c(void);
extern "C" const TSLanguage* tree_sitter_cpp(void);

namespace {

using Clock = std::chrono::steady_clock;

enum Tree : int { kPython, kJavaScript, kGo, kC, kCppBoost, kCppProject, kTreeCount };

struct TreeSpec {
  const char* ctags_language;
  const char* extensions;  // as ctags' language map writes them: ".cpp.hpp"
  kiv::ast::SourceLanguage language;
  const TSLanguage* (*grammar)(void);
};

constexpr std::array<TreeSpec, kTreeCount> kTrees = {{
    {"Python", ".py", kiv::ast::SourceLanguage::Python, tree_sitter_python},
    {"JavaScript", ".js", kiv::ast::SourceLanguage::JavaScript, tree_sitter_javascript},
    {"Go", ".go", kiv::ast::SourceLanguage::Go, tree_sitter_go},
    {"C", ".h", kiv::ast::SourceLanguage::C, tree_sitter_c},
    {"C++", ".hpp", kiv::ast::SourceLanguage::Cpp, tree_sitter_cpp},
    {"C++", ".cpp.hpp", kiv::ast::SourceLanguage::Cpp, tree_sitter_cpp},
}};

// Whether the file's extension is one of `extensions` (".cpp.hpp" holds ".cpp" and ".hpp").
bool has_extension(const std::filesystem::path& path, std::string_view extensions) {
  const std::string extension = path.extension().string();
  if (extension.empty()) return false;
  for (std::size_t at = extensions.find(extension); at != std::string_view::npos;
       at = extensions.find(extension, at + 1)) {
    const std::size_t end = at + extension.size();
    if (end == extensions.size() || extensions[end] == '.') return true;
  }
  return false;
}

// The installed npm's global package directory, asked of npm itself.
std::optional<std::filesystem::path> npm_global_root() {
  const auto npm = kiv::base::find_program("npm");
  if (!npm) return std::nullopt;
  kiv::base::ProcessSpec spec;
  spec.program = npm->string();
  spec.args = {"root", "-g"};
  spec.stdin_mode = kiv::base::Stdio::null;
  const kiv::base::ProcessResult r = kiv::base::run_process(spec);
  if (!r.success()) return std::nullopt;
  const std::string_view path = kiv::base::utf8::trim_white_space(r.stdout_data);
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> root_of(Tree tree) {
  switch (tree) {
    case kPython: return std::filesystem::path("/usr/lib/python3.11");
    case kJavaScript: return npm_global_root();
    case kGo: return std::filesystem::path("/usr/share/go-1.19/src");
    case kC: return std::filesystem::path("/usr/include/openssl");
    case kCppBoost: return std::filesystem::path("/usr/include/boost");
    case kCppProject: return kiv::testing::source_dir() / "components";
    case kTreeCount: break;
  }
  return std::nullopt;
}

struct Corpus {
  std::optional<std::filesystem::path> root;
  std::vector<std::string> files;
  double megabytes = 0;
};

Corpus load(Tree tree) {
  Corpus out;
  out.root = root_of(tree);
  if (!out.root) return out;
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(*out.root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && has_extension(it->path(), kTrees[tree].extensions)) paths.push_back(it->path());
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
}

const Corpus& corpus(Tree tree) {
  static std::array<std::optional<Corpus>, kTreeCount> loaded;
  if (!loaded[tree]) loaded[tree] = load(tree);
  return *loaded[tree];
}

std::array<double, kTreeCount> g_bare_seconds{};

// Skips the row when the tree is missing; true when it may run.
bool have_files(benchmark::State& state, Tree tree) {
  if (!corpus(tree).files.empty()) return true;
  const std::string why = std::string("no ") + kTrees[tree].ctags_language + " files (" +
                          (corpus(tree).root ? corpus(tree).root->string() : std::string("npm not found")) + ")";
  state.SkipWithError(why.c_str());
  return false;
}

void set_counters(benchmark::State& state, Tree tree, double seconds_per_pass) {
  const Corpus& c = corpus(tree);
  const auto passes = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["MB"] = c.megabytes;
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(c.files.size()) * passes, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(c.megabytes * passes, benchmark::Counter::kIsRate);
  if (g_bare_seconds[tree] > 0) state.counters["ratio"] = seconds_per_pass / g_bare_seconds[tree];
}

void BM_BareParse(benchmark::State& state, Tree tree) {
  if (!have_files(state, tree)) return;
  const Corpus& c = corpus(tree);
  const TSLanguage* grammar = kTrees[tree].grammar();
  const auto bare_parse = [grammar](const std::string& file) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    TSTree* parsed = ts_parser_parse_string(parser, nullptr, file.data(), static_cast<std::uint32_t>(file.size()));
    benchmark::DoNotOptimize(parsed);
    ts_tree_delete(parsed);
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
  g_bare_seconds[tree] = total / static_cast<double>(state.iterations());
  set_counters(state, tree, g_bare_seconds[tree]);
}

void BM_Extract(benchmark::State& state, Tree tree) {
  if (!have_files(state, tree)) return;
  const Corpus& c = corpus(tree);
  double total = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    symbols = 0;
    for (const std::string& file : c.files) {
      const auto result = kiv::ast::extract_symbols(file, kTrees[tree].language);
      if (result) symbols += result->symbols.size();
    }
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  set_counters(state, tree, total / static_cast<double>(state.iterations()));
  state.counters["symbols"] = static_cast<double>(symbols);
  double use = 0;
  for (const std::string& file : c.files) {
    kiv::ast::ParseAccount account;
    kiv::ast::extract_with_grammar(kiv::ast::grammar_of(kTrees[tree].language), file, kTrees[tree].language,
                                   std::nullopt, &account);
    use = std::max(use, account.peak_use);
  }
  state.counters["allowance_use"] = use;
}

void BM_Ctags(benchmark::State& state, Tree tree) {
  if (!have_files(state, tree)) return;
  const auto ctags = kiv::base::find_program("ctags");
  if (!ctags) return state.SkipWithError("ctags not found (Debian package universal-ctags)");
  const TreeSpec& spec_of = kTrees[tree];
  kiv::base::ProcessSpec spec;
  spec.program = ctags->string();
  spec.args = {"-R",
               std::string("--languages=") + spec_of.ctags_language,
               std::string("--langmap=") + spec_of.ctags_language + ":" + spec_of.extensions,
               "-f",
               "-",
               corpus(tree).root->string()};
  spec.stdin_mode = kiv::base::Stdio::null;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const kiv::base::ProcessResult r = kiv::base::run_process(spec);
    benchmark::DoNotOptimize(r.stdout_data.size());
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.success()) {
      const std::string why = "ctags failed: " + r.stderr_data.substr(0, 200);
      return state.SkipWithError(why.c_str());
    }
  }
  set_counters(state, tree, total / static_cast<double>(state.iterations()));
}

// A line of /proc/self/status ("VmHWM:", "VmRSS:") in megabytes; 0 when it cannot be read.
double status_megabytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

// How far `work` raises the peak resident memory above what is resident before it, in megabytes.
template <class Work>
double peak_growth(Work&& work) {
  malloc_trim(0);  // earlier passes' freed memory would otherwise be reused without being counted
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const double before = status_megabytes("VmRSS:");
  work();
  return status_megabytes("VmHWM:") - before;
}

void BM_PeakMemory(benchmark::State& state, Tree tree) {
  if (!have_files(state, tree)) return;
  const Corpus& c = corpus(tree);
  const std::string& largest = *std::max_element(
      c.files.begin(), c.files.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  const TSLanguage* grammar = kTrees[tree].grammar();
  double bare = 0;
  double extract = 0;
  // One extraction first, so that neither measure pays for the first touch of the grammar's tables.
  benchmark::DoNotOptimize(kiv::ast::extract_symbols(largest, kTrees[tree].language));
  for (auto _ : state) {
    bare = peak_growth([&] {
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, grammar);
      TSTree* parsed =
          ts_parser_parse_string(parser, nullptr, largest.data(), static_cast<std::uint32_t>(largest.size()));
      benchmark::DoNotOptimize(parsed);
      ts_tree_delete(parsed);
      ts_parser_delete(parser);
    });
    extract = peak_growth([&] {
      const auto result = kiv::ast::extract_symbols(largest, kTrees[tree].language);
      benchmark::DoNotOptimize(result);
    });
  }
  state.counters["file_MB"] = static_cast<double>(largest.size()) / 1e6;
  state.counters["bare_peak_MB"] = bare;
  state.counters["extract_peak_MB"] = extract;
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

// Bare parse first within each language: the other two rows report their ratio to it.
BENCHMARK_CAPTURE(BM_BareParse, Python, kPython)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, Python, kPython)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Ctags, Python, kPython)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BareParse, JavaScript, kJavaScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, JavaScript, kJavaScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Ctags, JavaScript, kJavaScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BareParse, Go, kGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Extract, Go, kGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Ctags, Go, kGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_BareParse, C, kC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, C, kC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Ctags, C, kC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, C, kC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_BareParse, CppBoost, kCppBoost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, CppBoost, kCppBoost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Ctags, CppBoost, kCppBoost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakMemory, CppBoost, kCppBoost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_BareParse, CppProject, kCppProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, CppProject, kCppProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Ctags, CppProject, kCppProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, CppProject, kCppProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClassifyProse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyRust)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassifyProseUnbounded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
