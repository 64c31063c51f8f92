// Source-symbol extraction on generated texts of Scala, Dart, Zig, Lua, Elixir and Haskell: a
// template of typical declarations of each language repeated to about 1 MB. In one run, per
// language L:
//
//   BM_BareParse/L    parser, parse, release: no tree walk
//   BM_Extract/L      extract_symbols on the text (parse and the language's extractor)
//   BM_Ctags/L        ctags -f - --languages=L on the same text written to a file, its output read
//                     from a pipe; only for the languages Debian's universal-ctags knows (Lua,
//                     Elixir, Haskell)
//
// and BM_BareParse/Elixir_4MB and BM_Extract/Elixir_4MB on the Elixir text four times as long:
// Elixir's extractor searches the whole tree, so its time per MB should stay that of the 1 MB
// rows.
//
// Times are processor times (user and system: this process's own, ctags's as a waited-for
// child), so that a loaded machine does not skew the comparison; the table's wall times are
// shown beside them. Counters: MB and MB_per_s (over the wall time); ratio = time / the same text's bare parse time; per_MB_vs_1MB (4 MB
// rows) = time per MB / the 1 MB row's time per MB, 1 when the work grows linearly.
#include <tree_sitter/api.h>

#include <array>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "kiv/ast/symbols.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"

extern "C" const TSLanguage* tree_sitter_scala(void);
extern "C" const TSLanguage* tree_sitter_dart(void);
extern "C" const TSLanguage* tree_sitter_zig(void);
extern "C" const TSLanguage* tree_sitter_lua(void);
extern "C" const TSLanguage* tree_sitter_elixir(void);
extern "C" const TSLanguage* tree_sitter_haskell(void);

namespace {

// Processor seconds spent so far by this process (RUSAGE_SELF) or its waited-for children.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
using kiv::ast::SourceLanguage;

enum Lang : int { kScala, kDart, kZig, kLua, kElixir, kHaskell, kLangCount };

struct LangSpec {
  const char* name;
  SourceLanguage language;
  const TSLanguage* (*grammar)(void);
  const char* ctags_language;  // null when ctags does not know the language
  const char* extension;
  const char* header;          // written once
  const char* unit;            // repeated; every "@" becomes the repetition's number
  const char* footer;          // written once
};

constexpr std::array<LangSpec, kLangCount> kLangs = {{
    {"Scala", SourceLanguage::Scala, tree_sitter_scala, nullptr, ".scala",
     "package com.example.shop\n\nimport scala.collection.mutable\nimport java.io.{File, InputStream}\n\n",
     "/** A cart line. */\ncase class Line@(sku: String, count: Int) {\n  val total = count * 2\n"
     "  def describe(prefix: String): String = s\"$prefix $sku x $count\"\n}\n\n"
     "trait Priced@ {\n  def price: BigDecimal\n  def discounted(rate: Double): BigDecimal = price * (1 - rate)\n}\n\n"
     "object Registry@ {\n  private var entries = Map.empty[String, Int]\n"
     "  def register(name: String, value: Int): Unit = {\n    entries = entries + (name -> value)\n  }\n"
     "  type Key = String\n}\n\ndef helper@(x: Int, y: Int): Int = x * y + 1\n\n",
     ""},
    {"Dart", SourceLanguage::Dart, tree_sitter_dart, nullptr, ".dart",
     "import 'package:flutter/material.dart';\nimport 'dart:async' as async;\nexport 'src/model.dart' show Model;\n\n",
     "/// A point in the plane.\nclass Point@ extends Shape with Printable {\n  final double x;\n  final double y;\n"
     "  Point@(this.x, this.y);\n  double distanceTo(Point@ other) {\n    final dx = x - other.x;\n"
     "    final dy = y - other.y;\n    return dx * dx + dy * dy;\n  }\n  @override\n"
     "  String toString() => 'Point($x, $y)';\n}\n\nmixin Printable@ {\n  void printIt() { print(this); }\n}\n\n"
     "enum Status@ { active, inactive, pending }\n\ntypedef Callback@ = void Function(int value);\n\n"
     "int compute@(int a, int b) {\n  return a * b + @;\n}\n\n",
     ""},
    {"Zig", SourceLanguage::Zig, tree_sitter_zig, nullptr, ".zig",
     "const std = @import(\"std\");\nconst mem = @import(\"std\").mem;\n\n",
     "/// A point.\npub const Point@ = struct {\n    x: i32,\n    y: i32,\n\n"
     "    pub fn add(self: Point@, other: Point@) Point@ {\n        return .{ .x = self.x + other.x, .y = self.y + other.y };\n"
     "    }\n};\n\nconst Color@ = enum { red, green, blue };\n\nvar counter@: u32 = 0;\n\n"
     "pub fn compute@(a: i32, b: i32) i32 {\n    var total: i32 = a;\n    total += b * @;\n    return total;\n}\n\n"
     "test \"compute @\" {\n    try std.testing.expect(compute@(1, 2) > 0);\n}\n\n",
     ""},
    {"Lua", SourceLanguage::Lua, tree_sitter_lua, "Lua", ".lua",
     "local json = require(\"cjson\")\nlocal util = require('app.util')\nlocal M = {}\n\n",
     "-- Adds two numbers.\nfunction M.add@(a, b)\n  return a + b\nend\n\nfunction M:method@(x)\n"
     "  if x > @ then\n    return self.value + x\n  end\n  return 0\nend\n\nlocal function helper@(t)\n"
     "  local sum = 0\n  for _, v in ipairs(t) do\n    sum = sum + v\n  end\n  return sum\nend\n\n"
     "handler@ = function(event)\n  print(event.name)\nend\n\nlimit@ = 100\nlocal count@ = 0\n\n",
     "return M\n"},
    {"Elixir", SourceLanguage::Elixir, tree_sitter_elixir, "Elixir", ".ex", "",
     "defmodule Shop.Cart@ do\n  @moduledoc \"A cart.\"\n  use GenServer\n  alias Shop.Repo\n"
     "  import Ecto.Query, only: [from: 2]\n\n  defstruct [:items, :owner]\n\n  ## Adds the items.\n"
     "  def total(items) when is_list(items) do\n    items\n    |> Enum.map(fn item -> item.price * item.count end)\n"
     "    |> Enum.sum()\n  end\n\n  def empty?(%__MODULE__{items: []}), do: true\n  def empty?(_), do: false\n\n"
     "  defp check(item) do\n    if item.count > @ do\n      {:ok, item}\n    else\n      {:error, :too_few}\n    end\n"
     "  end\n\n  defmacro is_small(x), do: quote(do: unquote(x) < 10)\nend\n\n",
     ""},
    {"Haskell", SourceLanguage::Haskell, tree_sitter_haskell, "Haskell", ".hs",
     "module Shop where\n\nimport qualified Data.Map as M\nimport Data.List (sortBy, foldl')\n\n",
     "data Shape@ = Circle@ Double | Rect@ { width@ :: Double, height@ :: Double }\n  deriving (Show, Eq)\n\n"
     "newtype Age@ = Age@ Int\n\ntype Name@ = String\n\nclass Describe@ a where\n  describe@ :: a -> String\n"
     "  describe@ _ = \"thing\"\n\ninstance Describe@ Shape@ where\n  describe@ _ = \"shape\"\n\n"
     "area@ :: Shape@ -> Double\narea@ (Circle@ r) = pi * r * r\narea@ (Rect@ w h) = w * h\n\n"
     "total@ :: [Shape@] -> Double\ntotal@ = foldl' (\\acc s -> acc + area@ s) 0\n\n",
     ""},
}};

// The language's template repeated until the text holds at least `bytes` bytes.
std::string generate(Lang lang, std::size_t bytes) {
  const LangSpec& spec = kLangs[lang];
  std::string text = spec.header;
  const std::string_view unit = spec.unit;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    const std::string number = std::to_string(n);
    for (const char c : unit) {
      if (c == '@') text += number;
      else text += c;
    }
  }
  text += spec.footer;
  return text;
}

constexpr std::size_t kMegabyte = 1000 * 1000;

const std::string& text_of(Lang lang) {
  static std::array<std::string, kLangCount> texts;
  if (texts[lang].empty()) texts[lang] = generate(lang, kMegabyte);
  return texts[lang];
}

std::array<double, kLangCount> g_bare_seconds{};
double g_elixir_extract_seconds = 0;
double g_elixir_4mb_bare_seconds = 0;

const std::string& elixir_4mb() {
  static const std::string text = generate(kElixir, 4 * kMegabyte);
  return text;
}

void set_counters(benchmark::State& state, std::size_t bytes, double seconds_per_pass, double reference) {
  const double megabytes = static_cast<double>(bytes) / 1e6;
  state.counters["MB"] = megabytes;
  state.counters["MB_per_s"] = benchmark::Counter(megabytes * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  if (reference > 0) state.counters["ratio"] = seconds_per_pass / reference;
}

// Parser, parse, release, per pass; the seconds per pass.
double bare_parse(benchmark::State& state, const std::string& text, const TSLanguage* grammar) {
  const auto parse_once = [&] {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    TSTree* parsed = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
    benchmark::DoNotOptimize(parsed);
    ts_tree_delete(parsed);
    ts_parser_delete(parser);
  };
  parse_once();  // untimed: the first touch of the grammar's tables
  double total = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    parse_once();
    total += cpu_seconds() - t0;
  }
  return total / static_cast<double>(state.iterations());
}

void BM_BareParse(benchmark::State& state, Lang lang) {
  const std::string& text = text_of(lang);
  g_bare_seconds[lang] = bare_parse(state, text, kLangs[lang].grammar());
  set_counters(state, text.size(), g_bare_seconds[lang], g_bare_seconds[lang]);
}

void BM_BareParseElixir4MB(benchmark::State& state) {
  const std::string& text = elixir_4mb();
  g_elixir_4mb_bare_seconds = bare_parse(state, text, kLangs[kElixir].grammar());
  set_counters(state, text.size(), g_elixir_4mb_bare_seconds, g_elixir_4mb_bare_seconds);
  if (g_bare_seconds[kElixir] > 0) state.counters["per_MB_vs_1MB"] = g_elixir_4mb_bare_seconds / 4 / g_bare_seconds[kElixir];
}

// Extraction of `text`; the seconds per pass.
double extract(benchmark::State& state, const std::string& text, SourceLanguage language) {
  double total = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    const auto result = kiv::ast::extract_symbols(text, language);
    total += cpu_seconds() - t0;
    if (!result) {
      state.SkipWithError("extraction answered absent");
      return 0;
    }
    symbols = result->symbols.size();
  }
  state.counters["symbols"] = static_cast<double>(symbols);
  return total / static_cast<double>(state.iterations());
}

void BM_Extract(benchmark::State& state, Lang lang) {
  const std::string& text = text_of(lang);
  const double seconds = extract(state, text, kLangs[lang].language);
  if (lang == kElixir) g_elixir_extract_seconds = seconds;
  set_counters(state, text.size(), seconds, g_bare_seconds[lang]);
}

void BM_ExtractElixir4MB(benchmark::State& state) {
  const std::string& text = elixir_4mb();
  const double seconds = extract(state, text, SourceLanguage::Elixir);
  set_counters(state, text.size(), seconds, g_elixir_4mb_bare_seconds);
  if (g_elixir_extract_seconds > 0) state.counters["per_MB_vs_1MB"] = seconds / 4 / g_elixir_extract_seconds;
}

void BM_Ctags(benchmark::State& state, Lang lang) {
  const LangSpec& spec = kLangs[lang];
  const auto ctags = kiv::base::find_program("ctags");
  if (!ctags) return state.SkipWithError("ctags not found (Debian package universal-ctags)");
  const std::string& text = text_of(lang);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kiv-bench-symbols-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / (std::string("generated") + spec.extension);
  std::ofstream(file, std::ios::binary) << text;
  kiv::base::ProcessSpec process;
  process.program = ctags->string();
  process.args = {"-f", "-", std::string("--languages=") + spec.ctags_language, file.string()};
  process.stdin_mode = kiv::base::Stdio::null;
  double total = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds(RUSAGE_CHILDREN);
    const kiv::base::ProcessResult r = kiv::base::run_process(process);
    benchmark::DoNotOptimize(r.stdout_data.size());
    total += cpu_seconds(RUSAGE_CHILDREN) - t0;
    if (!r.success()) {
      std::filesystem::remove_all(dir);
      const std::string why = "ctags failed: " + r.stderr_data.substr(0, 200);
      return state.SkipWithError(why.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  set_counters(state, text.size(), total / static_cast<double>(state.iterations()), g_bare_seconds[lang]);
}

// Bare parse first within each language: the other rows report their ratio to it.
#define KIV_LANGUAGE_ROWS(L)                                                                          \
  BENCHMARK_CAPTURE(BM_BareParse, L, k##L)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); \
  BENCHMARK_CAPTURE(BM_Extract, L, k##L)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

KIV_LANGUAGE_ROWS(Scala);
KIV_LANGUAGE_ROWS(Dart);
KIV_LANGUAGE_ROWS(Zig);
KIV_LANGUAGE_ROWS(Lua);
BENCHMARK_CAPTURE(BM_Ctags, Lua, kLua)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
KIV_LANGUAGE_ROWS(Elixir);
BENCHMARK_CAPTURE(BM_Ctags, Elixir, kElixir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareParseElixir4MB)->Name("BM_BareParse/Elixir_4MB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractElixir4MB)->Name("BM_Extract/Elixir_4MB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
KIV_LANGUAGE_ROWS(Haskell);
BENCHMARK_CAPTURE(BM_Ctags, Haskell, kHaskell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
