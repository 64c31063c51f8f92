// Source-symbol extraction in all 24 languages, one row per language, in one run; then the
// Python and C++ rows on 1, 2, 4 and 8 threads.
//
// Each language row reads local sources where the machine has them, every file of the tree in
// path order up to 4 MB (Python's standard library, Boost's headers, the C headers, the installed
// npm's JavaScript and JSON, Go's sources, the system's shell scripts in /usr/bin and /usr/sbin,
// the HTML and CSS of the installed documentation), and otherwise a generated text: a template
// of typical declarations of the language repeated to about 1 MB. In the row, over the same
// texts:
//
//   bare parse   parser, parse, release: no tree walk (after one untimed pass)
//   extraction   extract_symbols on every text: the row's time
//   ctags        ctags -f - --language-force=L -L <the files>, only where Debian's
//                universal-ctags knows the language (generated texts are written to a file)
//   allowance_use  the largest share of its work allowance any text's parse reached (every
//                count, at every check; an untimed pass): 1 would stop the parse
//
// Times are processor times (this process's own; ctags's as a waited-for child), so that a
// loaded machine does not skew the comparison. Counters: files, MB, files_per_s and MB_per_s of
// the extraction; peak_MB = how far a second, untimed extraction pass raised the process's peak
// resident memory above what was resident before it (freed memory handed back to the system and
// the kernel's peak reset through /proc/self/clear_refs first);
// x_bare = extraction / bare parse; x_ctags = extraction / ctags.
//
// BM_Extract4MB/L: the generated text four times as long; x_bare as above (the same as the 1 MB
// row's when the extraction grows with the text as the parse does); per_MB_vs_1MB = time per MB /
// the 1 MB row's time per MB, 1 when the work grows linearly with the number of declarations.
//
// BM_LongText/L: one valid text of 8.5 MB per language against the same parse uncounted (below).
//
// BM_DisabledBlocks/S: functions each followed by a conditional block of lines that are not code,
// as C and C++: skipped («#if 0» ... «#endif»), and beside it under a name (below).
//
// BM_Conditionals/S: C and C++ texts with conditionals, extracted as extract_symbols does and read
// as written alone, as the extraction read every text before it read misread conditionals again
// (below).
//
// BM_Hostile/K: a hostile text, stopped by its work allowance or its memory ceiling (and so
// absent), beside a valid text of the same length and language where the language's row has a
// generated one (up to 8 MiB): x_valid = the time to stop it / the valid text's extraction time;
// parsed_share = how far into the text the parser had come when it was stopped; stopped = 1 when
// it was (the invalid-UTF-8 text is parsed whole: its work grows only linearly); peak_MB = how
// far the parse raised the process's peak resident memory (as for peak_MB above),
// peak_vs_ceiling = that / the text's memory ceiling.
//
// BM_HostileShapes/O/N: ordinary lines behind one opening O that is never closed (a quote, a
// block comment, the language's heredoc or multi-line string), N MiB, in each of the 24 languages:
// the row's time = all of them; slowest_s = the slowest one (named in the label), peak_MB and
// peak_vs_ceiling = the largest of them, absent = how many were stopped.
//
// BM_Counting/L: what counting the parse's work costs: the row's texts extracted with the work
// counted (as extract_symbols does) and by the same parse without counting (no progress reports,
// the text handed to the lexer at once, the allocator's counts not kept), text by text, each way
// first in turn, over seven rounds; x_uncounted = the sum over the texts of each text's least
// counted time / that of its least uncounted time (the least is what the machine's other work
// disturbed least), counting_pct = the same as (counted - uncounted) / counted in %,
// median_round = the median of the rounds' ratios of their whole times. The row's time is one
// round's counted extractions.
//
// BM_Threads/L/threads:N: the language's texts shared out among N threads, each taking the next
// text until none is left; wall time; speedup = the 1-thread time / this time; cpu_vs_1 = the
// processor time of all threads / that of one thread (1 when the threads cost each other nothing:
// on a loaded machine the speedup is bounded by the free cores, this ratio is not).
#include <tree_sitter/api.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "extract.hpp"
#include "grammars.hpp"
#include "hostile_texts.hpp"
#include "kiv/ast/symbols.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/testing/build_paths.hpp"

// The entry functions of the generated parsers, one per row of kiv-ast's language table.
extern "C" {
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) const TSLanguage* grammar(void);
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
}

namespace {

using kiv::ast::SourceLanguage;

// Processor seconds spent so far by this process (RUSAGE_SELF) or its waited-for children.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Extracts `text` as extract_symbols does (or uncounted), keeping the start of each symbol found
// in `spans` (and its name in `names`, when given); returns the processor seconds it took.
double timed_extract(SourceLanguage language, const std::string& text, kiv::ast::Counting counting,
                     kiv::ast::ParseAccount* account, std::vector<std::uint64_t>& spans,
                     std::vector<std::string>* names = nullptr) {
  const double t0 = cpu_seconds();
  const auto result =
      kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), text, language, std::nullopt, account, counting);
  const double seconds = cpu_seconds() - t0;
  spans.clear();
  if (names != nullptr) names->clear();
  if (result) {
    for (const auto& symbol : result->symbols) {
      spans.push_back(symbol.span.start_byte);
      if (names != nullptr) names->push_back(symbol.name);
    }
  }
  return seconds;
}

// Where a row's texts come from: a directory of local files, or a generated text.
constexpr const char* kGenerated = nullptr;
constexpr const char* kNpmRoot = "npm";              // the installed npm's global root
constexpr const char* kShellScripts = "/usr/bin:/usr/sbin";  // files starting with a shell's #! line

struct LangSpec {
  const char* name;
  SourceLanguage language;
  const TSLanguage* (*grammar)(void);
  const char* ctags_language;  // null when ctags does not know the language
  const char* root;            // kGenerated, a directory, kNpmRoot or kShellScripts
  const char* extension;       // of the local files; of the file ctags reads for a generated text
  const char* header;          // generated: written once
  const char* unit;            // generated: repeated; every "@" becomes the repetition's number
  const char* footer;          // generated: written once
};

constexpr std::array<LangSpec, kiv::ast::kSourceLanguageCount> kLangs = {{
    {"Rust", SourceLanguage::Rust, tree_sitter_rust, "Rust", kGenerated, ".rs",
     "use std::collections::HashMap;\nuse std::io::{self, Read};\n\n",
     "/// A point.\npub struct Point@ {\n    pub x: i32,\n    pub y: i32,\n}\n\nimpl Point@ {\n"
     "    pub fn new(x: i32, y: i32) -> Self {\n        Self { x, y }\n    }\n\n"
     "    fn length(&self) -> i32 {\n        self.x * self.x + self.y * self.y\n    }\n}\n\n"
     "pub enum Shape@ {\n    Circle(f64),\n    Square(f64),\n}\n\npub trait Area@ {\n    fn area(&self) -> f64;\n}\n\n"
     "const LIMIT@: usize = @;\n\npub fn compute@(a: i32, b: i32) -> i32 {\n    let total = a + b * @;\n    total\n}\n\n",
     ""},
    {"Python", SourceLanguage::Python, tree_sitter_python, "Python", "/usr/lib/python3.11", ".py", nullptr, nullptr, nullptr},
    {"TypeScript", SourceLanguage::TypeScript, tree_sitter_tsx, "TypeScript", kGenerated, ".ts",
     "import { readFile } from 'fs';\nimport * as path from 'path';\n\n",
     "/** A point. */\nexport class Point@ {\n  constructor(public x: number, public y: number) {}\n"
     "  length(): number {\n    return Math.sqrt(this.x * this.x + this.y * this.y);\n  }\n}\n\n"
     "export interface Shape@ {\n  area(): number;\n  name: string;\n}\n\ntype Id@ = string | number;\n\n"
     "enum Color@ { Red, Green, Blue }\n\nexport function compute@(a: number, b: number): number {\n"
     "  return a * b + @;\n}\n\nconst LIMIT@ = @;\nconst handler@ = (e: Event) => console.log(e);\n\n",
     ""},
    {"JavaScript", SourceLanguage::JavaScript, tree_sitter_javascript, "JavaScript", kNpmRoot, ".js", nullptr, nullptr, nullptr},
    {"Go", SourceLanguage::Go, tree_sitter_go, "Go", "/usr/share/go-1.19/src", ".go", nullptr, nullptr, nullptr},
    {"CSharp", SourceLanguage::CSharp, tree_sitter_c_sharp, "C#", kGenerated, ".cs",
     "using System;\nusing System.Collections.Generic;\n\nnamespace Shop\n{\n",
     "    /// <summary>A point.</summary>\n    public class Point@\n    {\n        public int X { get; set; }\n"
     "        private readonly int y = @;\n        public Point@(int x) { X = x; }\n"
     "        public int Length() { return X * X + y * y; }\n    }\n\n"
     "    public interface IShape@\n    {\n        double Area();\n    }\n\n"
     "    public enum Color@ { Red, Green, Blue }\n\n    public struct Pair@ { public int A; public int B; }\n\n",
     "}\n"},
    {"Java", SourceLanguage::Java, tree_sitter_java, "Java", kGenerated, ".java",
     "package com.example.shop;\n\nimport java.util.List;\nimport java.util.Map;\n\n",
     "/** A point. */\nclass Point@ {\n  private final int x;\n  private final int y = @;\n\n"
     "  Point@(int x) { this.x = x; }\n\n  int length() { return x * x + y * y; }\n}\n\n"
     "interface Shape@ {\n  double area();\n}\n\nenum Color@ { RED, GREEN, BLUE }\n\n",
     ""},
    {"C", SourceLanguage::C, tree_sitter_c, "C", "/usr/include", ".h", nullptr, nullptr, nullptr},
    {"Cpp", SourceLanguage::Cpp, tree_sitter_cpp, "C++", "/usr/include/boost", ".hpp", nullptr, nullptr, nullptr},
    {"Ruby", SourceLanguage::Ruby, tree_sitter_ruby, "Ruby", kGenerated, ".rb",
     "require 'json'\nrequire_relative 'lib/util'\n\n",
     "## A point.\nclass Point@ < Base\n  attr_reader :x, :y\n\n  def initialize(x, y)\n    super(x)\n  end\n\n"
     "  def length\n    Math.sqrt(x * x + y * y)\n  end\nend\n\nmodule Helpers@\n  LIMIT = @\n\n"
     "  def self.compute(a, b)\n    a * b + @\n  end\nend\n\n",
     ""},
    {"Php", SourceLanguage::Php, tree_sitter_php, "PHP", kGenerated, ".php",
     "<?php\nnamespace Shop;\n\nuse Shop\\Model\\Item;\nrequire_once 'util.php';\n\n",
     "/** A point. */\nclass Point@ extends Base implements Shape\n{\n    private int $x = @;\n"
     "    public function __construct(int $x) { $this->x = $x; }\n"
     "    public function length(): int { return $this->x * $this->x; }\n}\n\n"
     "interface Shape@ { public function area(): float; }\n\ntrait Printable@ { public function show() { echo 1; } }\n\n"
     "function compute@($a, $b) { return $a * $b + @; }\n\nconst LIMIT@ = @;\n\n",
     ""},
    {"Swift", SourceLanguage::Swift, tree_sitter_swift, nullptr, kGenerated, ".swift",
     "import Foundation\nimport UIKit\n\n",
     "/// A point.\nstruct Point@ {\n    var x: Int\n    var y: Int\n\n"
     "    func length() -> Int {\n        return x * x + y * y\n    }\n}\n\n"
     "class Shape@: Base {\n    let name = \"s@\"\n    func area() -> Double { return @.0 }\n}\n\n"
     "protocol Drawable@ {\n    func draw()\n}\n\nenum Color@ { case red, green, blue }\n\n"
     "func compute@(a: Int, b: Int) -> Int {\n    return a * b + @\n}\n\n",
     ""},
    {"Kotlin", SourceLanguage::Kotlin, tree_sitter_kotlin, "Kotlin", kGenerated, ".kt",
     "package com.example.shop\n\nimport kotlin.math.sqrt\nimport java.io.File\n\n",
     "/** A point. */\ndata class Point@(val x: Int, val y: Int) {\n"
     "    fun length(): Double = sqrt((x * x + y * y).toDouble())\n}\n\n"
     "interface Shape@ {\n    fun area(): Double\n}\n\nobject Registry@ {\n    val limit = @\n"
     "    fun register(name: String) { println(name) }\n}\n\nenum class Color@ { RED, GREEN, BLUE }\n\n"
     "fun compute@(a: Int, b: Int): Int {\n    return a * b + @\n}\n\n",
     ""},
    {"Scala", SourceLanguage::Scala, tree_sitter_scala, nullptr, nullptr, ".scala",
     "package com.example.shop\n\nimport scala.collection.mutable\nimport java.io.{File, InputStream}\n\n",
     "/** A cart line. */\ncase class Line@(sku: String, count: Int) {\n  val total = count * 2\n"
     "  def describe(prefix: String): String = s\"$prefix $sku x $count\"\n}\n\n"
     "trait Priced@ {\n  def price: BigDecimal\n  def discounted(rate: Double): BigDecimal = price * (1 - rate)\n}\n\n"
     "object Registry@ {\n  private var entries = Map.empty[String, Int]\n"
     "  def register(name: String, value: Int): Unit = {\n    entries = entries + (name -> value)\n  }\n"
     "  type Key = String\n}\n\ndef helper@(x: Int, y: Int): Int = x * y + 1\n\n",
     ""},
    {"Dart", SourceLanguage::Dart, tree_sitter_dart, nullptr, nullptr, ".dart",
     "import 'package:flutter/material.dart';\nimport 'dart:async' as async;\nexport 'src/model.dart' show Model;\n\n",
     "/// A point in the plane.\nclass Point@ extends Shape with Printable {\n  final double x;\n  final double y;\n"
     "  Point@(this.x, this.y);\n  double distanceTo(Point@ other) {\n    final dx = x - other.x;\n"
     "    final dy = y - other.y;\n    return dx * dx + dy * dy;\n  }\n  @override\n"
     "  String toString() => 'Point($x, $y)';\n}\n\nmixin Printable@ {\n  void printIt() { print(this); }\n}\n\n"
     "enum Status@ { active, inactive, pending }\n\ntypedef Callback@ = void Function(int value);\n\n"
     "int compute@(int a, int b) {\n  return a * b + @;\n}\n\n",
     ""},
    {"Zig", SourceLanguage::Zig, tree_sitter_zig, nullptr, nullptr, ".zig",
     "const std = @import(\"std\");\nconst mem = @import(\"std\").mem;\n\n",
     "/// A point.\npub const Point@ = struct {\n    x: i32,\n    y: i32,\n\n"
     "    pub fn add(self: Point@, other: Point@) Point@ {\n        return .{ .x = self.x + other.x, .y = self.y + other.y };\n"
     "    }\n};\n\nconst Color@ = enum { red, green, blue };\n\nvar counter@: u32 = 0;\n\n"
     "pub fn compute@(a: i32, b: i32) i32 {\n    var total: i32 = a;\n    total += b * @;\n    return total;\n}\n\n"
     "test \"compute @\" {\n    try std.testing.expect(compute@(1, 2) > 0);\n}\n\n",
     ""},
    {"Lua", SourceLanguage::Lua, tree_sitter_lua, "Lua", nullptr, ".lua",
     "local json = require(\"cjson\")\nlocal util = require('app.util')\nlocal M = {}\n\n",
     "-- Adds two numbers.\nfunction M.add@(a, b)\n  return a + b\nend\n\nfunction M:method@(x)\n"
     "  if x > @ then\n    return self.value + x\n  end\n  return 0\nend\n\nlocal function helper@(t)\n"
     "  local sum = 0\n  for _, v in ipairs(t) do\n    sum = sum + v\n  end\n  return sum\nend\n\n"
     "handler@ = function(event)\n  print(event.name)\nend\n\nlimit@ = 100\nlocal count@ = 0\n\n",
     "return M\n"},
    {"Elixir", SourceLanguage::Elixir, tree_sitter_elixir, "Elixir", nullptr, ".ex", "",
     "defmodule Shop.Cart@ do\n  @moduledoc \"A cart.\"\n  use GenServer\n  alias Shop.Repo\n"
     "  import Ecto.Query, only: [from: 2]\n\n  defstruct [:items, :owner]\n\n  ## Adds the items.\n"
     "  def total(items) when is_list(items) do\n    items\n    |> Enum.map(fn item -> item.price * item.count end)\n"
     "    |> Enum.sum()\n  end\n\n  def empty?(%__MODULE__{items: []}), do: true\n  def empty?(_), do: false\n\n"
     "  defp check(item) do\n    if item.count > @ do\n      {:ok, item}\n    else\n      {:error, :too_few}\n    end\n"
     "  end\n\n  defmacro is_small(x), do: quote(do: unquote(x) < 10)\nend\n\n",
     ""},
    {"Haskell", SourceLanguage::Haskell, tree_sitter_haskell, "Haskell", nullptr, ".hs",
     "module Shop where\n\nimport qualified Data.Map as M\nimport Data.List (sortBy, foldl')\n\n",
     "data Shape@ = Circle@ Double | Rect@ { width@ :: Double, height@ :: Double }\n  deriving (Show, Eq)\n\n"
     "newtype Age@ = Age@ Int\n\ntype Name@ = String\n\nclass Describe@ a where\n  describe@ :: a -> String\n"
     "  describe@ _ = \"thing\"\n\ninstance Describe@ Shape@ where\n  describe@ _ = \"shape\"\n\n"
     "area@ :: Shape@ -> Double\narea@ (Circle@ r) = pi * r * r\narea@ (Rect@ w h) = w * h\n\n"
     "total@ :: [Shape@] -> Double\ntotal@ = foldl' (\\acc s -> acc + area@ s) 0\n\n",
     ""},
    {"R", SourceLanguage::R, tree_sitter_r, "R", kGenerated, ".R",
     "library(dplyr)\nrequire(\"ggplot2\")\nsource('setup.R')\n\n",
     "## Adds two numbers.\nadd@ <- function(x, y = @) {\n  total <- x + y\n  total * 2\n}\n\n"
     "scale@ = function(v, by) v * by\n\nlimit@ <- @\n\"name\" -> label@\n"
     "config@ <- list(\n  size = @,\n  name = \"c\"\n)\n\n",
     ""},
    {"Bash", SourceLanguage::Bash, tree_sitter_bash, "Sh", kShellScripts, ".sh", nullptr, nullptr, nullptr},
    {"Html", SourceLanguage::Html, tree_sitter_html, "HTML", "/usr/share/doc", ".html", nullptr, nullptr, nullptr},
    {"Css", SourceLanguage::Css, tree_sitter_css, "CSS", "/usr/share/doc", ".css", nullptr, nullptr, nullptr},
    {"Json", SourceLanguage::Json, tree_sitter_json, "JSON", kNpmRoot, ".json", nullptr, nullptr, nullptr},
}};

constexpr bool in_language_order() {
  for (std::size_t i = 0; i < kLangs.size(); ++i)
    if (static_cast<std::size_t>(kLangs[i].language) != i) return false;
  return true;
}
static_assert(in_language_order(), "kLangs is indexed by the language's value");

constexpr std::size_t kMegabyte = 1000 * 1000;
constexpr std::size_t kMaxLocalBytes = 4 * kMegabyte;

// The language's template repeated until the text holds at least `bytes` bytes.
std::string generate(const LangSpec& spec, std::size_t bytes) {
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script run by sh, bash or dash: its first line names one of them.
bool is_shell_script(const std::string& text) {
  if (!text.starts_with("#!")) return false;
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  return line.find("/sh") != std::string_view::npos || line.find("bash") != std::string_view::npos ||
         line.find("dash") != std::string_view::npos;
}

struct Corpus {
  std::vector<std::filesystem::path> paths;  // the files ctags reads
  std::vector<std::string> texts;
  double megabytes = 0;
  std::string missing;  // why there are no texts
};

std::vector<std::filesystem::path> files_under(const std::vector<std::filesystem::path>& roots,
                                               std::string_view extension, bool recursive) {
  std::vector<std::filesystem::path> paths;
  for (const auto& root : roots) {
    std::error_code ec;
    const auto add = [&](const std::filesystem::directory_entry& entry) {
      if (entry.is_regular_file(ec) && (extension.empty() || entry.path().extension() == extension))
        paths.push_back(entry.path());
    };
    if (recursive) {
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        add(*it);
    } else {
      for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec))
        add(*it);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kiv-bench-symbols-" + std::to_string(::getpid()));
  return dir;
}

Corpus load(const LangSpec& spec, std::size_t generated_bytes) {
  Corpus out;
  if (spec.root == kGenerated) {
    out.texts.push_back(generate(spec, generated_bytes));
    std::filesystem::create_directories(scratch_dir());
    out.paths.push_back(scratch_dir() / (std::string(spec.name) + std::to_string(generated_bytes) + spec.extension));
    std::ofstream(out.paths.back(), std::ios::binary) << out.texts.back();
  } else {
    const std::string_view root = spec.root;
    std::vector<std::filesystem::path> candidates;
    if (root == kNpmRoot) {
      const auto npm = npm_global_root();
      if (!npm) out.missing = "npm not found";
      else candidates = files_under({*npm}, spec.extension, true);
    } else if (root == kShellScripts) {
      candidates = files_under({"/usr/bin", "/usr/sbin"}, "", false);
    } else {
      candidates = files_under({std::filesystem::path(root)}, spec.extension, true);
    }
    std::size_t bytes = 0;
    for (const auto& path : candidates) {
      if (bytes >= kMaxLocalBytes) break;
      std::string text = read_file(path);
      if (root == kShellScripts && !is_shell_script(text)) continue;
      bytes += text.size();
      out.paths.push_back(path);
      out.texts.push_back(std::move(text));
    }
    if (out.texts.empty() && out.missing.empty()) out.missing = std::string("no ") + spec.extension + " files under " + spec.root;
  }
  std::size_t bytes = 0;
  for (const auto& text : out.texts) bytes += text.size();
  out.megabytes = static_cast<double>(bytes) / 1e6;
  return out;
}

const Corpus& corpus(SourceLanguage language) {
  static std::array<std::optional<Corpus>, kiv::ast::kSourceLanguageCount> loaded;
  auto& slot = loaded[static_cast<std::size_t>(language)];
  if (!slot) slot = load(kLangs[static_cast<std::size_t>(language)], kMegabyte);
  return *slot;
}

// The kernel's resident-set figures of this process, in kB ("VmRSS" now, "VmHWM" its peak).
double status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void bare_parse(const TSLanguage* grammar, const std::string& text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar);
  TSTree* parsed = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  benchmark::DoNotOptimize(parsed);
  ts_tree_delete(parsed);
  ts_parser_delete(parser);
}

std::size_t count_symbols(const std::vector<kiv::ast::CodeSymbol>& symbols) {
  std::size_t n = symbols.size();
  for (const auto& symbol : symbols) n += count_symbols(symbol.children);
  return n;
}

// Processor seconds of one extraction pass over the texts; the symbols found, members included.
double extraction_pass(const std::vector<std::string>& texts, SourceLanguage language, std::size_t& symbols) {
  symbols = 0;
  const double t0 = cpu_seconds();
  for (const std::string& text : texts) {
    const auto result = kiv::ast::extract_symbols(text, language);
    if (result) symbols += count_symbols(result->symbols);
  }
  return cpu_seconds() - t0;
}

// The largest share of its work allowance any of the texts' parses reached.
double allowance_use(const std::vector<std::string>& texts, SourceLanguage language) {
  double use = 0;
  for (const std::string& text : texts) {
    kiv::ast::ParseAccount account;
    kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), text, language, std::nullopt, &account);
    use = std::max(use, account.peak_use);
  }
  return use;
}

// Processor seconds ctags spends on the files; absent when it cannot run.
std::optional<double> ctags_seconds(const LangSpec& spec, const Corpus& c, std::string& why) {
  const auto ctags = kiv::base::find_program("ctags");
  if (!ctags) {
    why = "ctags not found (Debian package universal-ctags)";
    return std::nullopt;
  }
  std::filesystem::create_directories(scratch_dir());
  const std::filesystem::path list = scratch_dir() / (std::string(spec.name) + ".files");
  {
    std::ofstream out(list);
    for (const auto& path : c.paths) out << path.string() << '\n';
  }
  kiv::base::ProcessSpec process;
  process.program = ctags->string();
  process.args = {"-f", "-", std::string("--language-force=") + spec.ctags_language, "-L", list.string()};
  process.stdin_mode = kiv::base::Stdio::null;
  const double t0 = cpu_seconds(RUSAGE_CHILDREN);
  const kiv::base::ProcessResult r = kiv::base::run_process(process);
  const double seconds = cpu_seconds(RUSAGE_CHILDREN) - t0;
  if (!r.success()) {
    why = "ctags failed: " + r.stderr_data.substr(0, 200);
    return std::nullopt;
  }
  return seconds;
}

std::array<double, kiv::ast::kSourceLanguageCount> g_extract_seconds{};

void BM_Language(benchmark::State& state, SourceLanguage language) {
  const LangSpec& spec = kLangs[static_cast<std::size_t>(language)];
  const Corpus& c = corpus(language);
  if (c.texts.empty()) return state.SkipWithError(c.missing.c_str());
  const TSLanguage* grammar = spec.grammar();
  for (const std::string& text : c.texts) bare_parse(grammar, text);  // untimed: the first touch
  for (auto _ : state) {
    const double b0 = cpu_seconds();
    for (const std::string& text : c.texts) bare_parse(grammar, text);
    const double bare = cpu_seconds() - b0;

    std::size_t symbols = 0;
    const double extract = extraction_pass(c.texts, language, symbols);
    state.SetIterationTime(extract);

    // A second, untimed pass for the memory: what the earlier passes freed goes back to the
    // system first (that would cost the timed pass its page faults), so this pass's own peak shows.
    malloc_trim(0);
    const double resident_kb = status_kb("VmRSS");
    reset_peak_memory();
    extraction_pass(c.texts, language, symbols);
    const double peak_kb = status_kb("VmHWM");
    g_extract_seconds[static_cast<std::size_t>(language)] = extract;

    state.counters["files"] = static_cast<double>(c.texts.size());
    state.counters["MB"] = c.megabytes;
    state.counters["symbols"] = static_cast<double>(symbols);
    state.counters["files_per_s"] = static_cast<double>(c.texts.size()) / extract;
    state.counters["MB_per_s"] = c.megabytes / extract;
    state.counters["peak_MB"] = std::max(0.0, peak_kb - resident_kb) / 1000;
    state.counters["x_bare"] = extract / bare;
    state.counters["allowance_use"] = allowance_use(c.texts, language);
    if (spec.ctags_language) {
      std::string why;
      if (const std::optional<double> ctags = ctags_seconds(spec, c, why)) state.counters["x_ctags"] = extract / *ctags;
      else state.SetLabel(why);
    }
  }
}

void BM_Extract4MB(benchmark::State& state, SourceLanguage language) {
  const LangSpec& spec = kLangs[static_cast<std::size_t>(language)];
  const Corpus c = load(spec, 4 * kMegabyte);
  const TSLanguage* grammar = spec.grammar();
  for (auto _ : state) {
    const double b0 = cpu_seconds();
    bare_parse(grammar, c.texts.front());
    const double bare = cpu_seconds() - b0;
    std::size_t symbols = 0;
    const double extract = extraction_pass(c.texts, language, symbols);
    state.counters["x_bare"] = extract / bare;
    state.SetIterationTime(extract);
    state.counters["MB"] = c.megabytes;
    state.counters["symbols"] = static_cast<double>(symbols);
    state.counters["MB_per_s"] = c.megabytes / extract;
    const double one_mb = g_extract_seconds[static_cast<std::size_t>(language)];
    if (one_mb > 0) state.counters["per_MB_vs_1MB"] = (extract / c.megabytes) / (one_mb / corpus(language).megabytes);
  }
}

// Processor seconds of one extraction of the text, counted or not.
double counting_seconds(const std::string& text, SourceLanguage language, kiv::ast::Counting counting) {
  const double t0 = cpu_seconds();
  const auto result =
      kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), text, language, std::nullopt, nullptr, counting);
  benchmark::DoNotOptimize(result);
  return cpu_seconds() - t0;
}

void BM_Counting(benchmark::State& state, SourceLanguage language) {
  const Corpus& c = corpus(language);
  if (c.texts.empty()) return state.SkipWithError(c.missing.c_str());
  using kiv::ast::Counting;
  for (const std::string& text : c.texts) counting_seconds(text, language, Counting::On);  // untimed: the first touch
  constexpr std::size_t kRounds = 7;
  for (auto _ : state) {
    // Each text's least time each way over the rounds: the extraction the machine disturbed least.
    std::vector<double> least_on(c.texts.size(), 1e300);
    std::vector<double> least_off(c.texts.size(), 1e300);
    std::vector<double> ratios;
    double counted = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      double on = 0;
      double off = 0;
      // Text by text, each way first in turn, so that a drift of the machine's speed is shared.
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        double on_seconds = 0;
        double off_seconds = 0;
        if ((round + i) % 2 == 0) {
          off_seconds = counting_seconds(c.texts[i], language, Counting::Off);
          on_seconds = counting_seconds(c.texts[i], language, Counting::On);
        } else {
          on_seconds = counting_seconds(c.texts[i], language, Counting::On);
          off_seconds = counting_seconds(c.texts[i], language, Counting::Off);
        }
        least_on[i] = std::min(least_on[i], on_seconds);
        least_off[i] = std::min(least_off[i], off_seconds);
        on += on_seconds;
        off += off_seconds;
      }
      counted += on;
      ratios.push_back(on / off);
    }
    std::sort(ratios.begin(), ratios.end());
    double on = 0;
    double off = 0;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      on += least_on[i];
      off += least_off[i];
    }
    state.SetIterationTime(counted / kRounds);
    state.counters["MB"] = c.megabytes;
    state.counters["x_uncounted"] = on / off;
    state.counters["median_round"] = ratios[ratios.size() / 2];
    state.counters["counting_pct"] = 100 * (on - off) / on;
  }
}

// BM_LongText/L: a valid text of 8.5 MB: the row's local files one after another, again and
// again, or its generated text; extracted as extract_symbols does and by the same parse uncounted
// (never stopped, as before any counting), each way first in turn over three rounds:
// x_uncounted = the least counted time / the least uncounted time; same_answer = 1 when both
// give the same symbols (count and spans); stopped = 1 when the counted parse was stopped (and
// gave nothing); held_per_byte = the most memory the parse held, per byte of the text, and
// absent_from_MB = the length from which a text of the kind holds more than the memory cap
// (kHeldCap / held_per_byte, in MB), and so is absent.
void BM_LongText(benchmark::State& state, SourceLanguage language) {
  using kiv::ast::Counting;
  constexpr std::size_t kBytes = 8500 * 1000;
  const LangSpec& spec = kLangs[static_cast<std::size_t>(language)];
  std::string text;
  if (spec.root == kGenerated) {
    text = generate(spec, kBytes);
  } else {
    const Corpus& c = corpus(language);
    if (c.texts.empty()) return state.SkipWithError(c.missing.c_str());
    while (text.size() < kBytes) {
      for (const std::string& file : c.texts) {
        text += file;
        if (!file.empty() && file.back() != '\n') text += '\n';
      }
    }
  }
  const auto run = [&](Counting counting, kiv::ast::ParseAccount* account, std::vector<std::uint64_t>& spans) {
    return timed_extract(language, text, counting, account, spans);
  };
  for (auto _ : state) {
    double least_on = 1e300;
    double least_off = 1e300;
    kiv::ast::ParseAccount account;
    std::vector<std::uint64_t> on_spans;
    std::vector<std::uint64_t> off_spans;
    for (int round = 0; round < 3; ++round) {
      if (round % 2 == 0) {
        least_off = std::min(least_off, run(Counting::Off, nullptr, off_spans));
        least_on = std::min(least_on, run(Counting::On, &account, on_spans));
      } else {
        least_on = std::min(least_on, run(Counting::On, &account, on_spans));
        least_off = std::min(least_off, run(Counting::Off, nullptr, off_spans));
      }
    }
    state.SetIterationTime(least_on);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["x_uncounted"] = least_on / least_off;
    state.counters["symbols"] = static_cast<double>(on_spans.size());
    state.counters["same_answer"] = on_spans == off_spans ? 1 : 0;
    state.counters["stopped"] = account.stopped ? 1 : 0;
    const double held_per_byte = static_cast<double>(account.work.held) / static_cast<double>(text.size());
    state.counters["held_per_byte"] = held_per_byte;
    state.counters["absent_from_MB"] = static_cast<double>(kiv::ast::kHeldCap) / held_per_byte / 1e6;
  }
}

// BM_DisabledBlocks/S: functions, each followed by a conditional block of lines that are not code:
// S = the language, the block's shape and the text's length. The grammars of C and C++ read the
// block's lines as code, their error recovery working over every one of them; with «#if 0» (or the
// «#else» of a «#if 1») the preprocessor is known to skip the block, and where the grammar misread
// it the text is parsed again with those blocks blanked (src/conditionals.hpp). Extracted as
// extract_symbols does and by the same parses uncounted, once each: symbols = the records found,
// functions = the live functions among them in order (of_functions: the text's), same_answer = 1
// when both ways give the same symbols (count and spans); blanked = 1 when the answer is the
// blanked parse's, stopped = 1 when the counted answer is absent; scans_per_byte = the table
// entries the answered parse scanned, a byte; scans_use = the share of their allowance they
// reached at its end (1 would stop the parse); x_uncounted = the counted time / the uncounted
// time (same_answer and x_uncounted not where the first parse is stopped). Where the row says so,
// the same text under a name («#ifdef NOTES», which the preprocessor may skip or not: parsed as
// written, and where the block has an «#else» that the grammar misread, again with the block kept
// as the taken branch, as a tags generator reads it), counted: as_code_functions, as_code_stopped
// and x_as_code = its time / the row's time (what the row's second parse adds shows as
// 1 / x_as_code - 1 where the text under a name is parsed once).
struct BlockShape {
  SourceLanguage language;
  std::size_t lines;        // of each block
  const char* line;         // a line of the block; every "@" becomes the line's number
  bool ghost;               // the block begins with a prototype
  const char* alternative;  // the «#else» branch's lines, or null for none; "@" as above
  const char* opening;      // the block's directive («#if 1» puts the lines in its «#else»)
  std::size_t bytes;        // the text's length (whole functions and blocks, up to this)
  bool as_code;             // also extract the text with «#ifdef NOTES» for «#if 0»
  bool uncounted = true;    // also by the parses uncounted (not where the first parse is stopped:
                            // uncounted, its error recovery runs on, for minutes)
};

std::string with_number(std::string_view text, std::size_t n) {
  std::string out;
  for (const char c : text) {
    if (c == '@') out += std::to_string(n);
    else out += c;
  }
  return out;
}

std::string block_text(const BlockShape& shape, std::string_view opening, std::size_t& functions) {
  std::string text;
  for (functions = 0; text.size() < shape.bytes; ++functions) {
    text += "int real" + std::to_string(functions) + "(void) { return 0; }\n";
    text += opening;
    text += '\n';
    if (opening == "#if 1") text += "int on(void);\n#else\n";
    if (shape.ghost) text += "\nint ghost(void);\n";
    for (std::size_t i = 0; i < shape.lines; ++i) text += with_number(shape.line, i) + "\n";
    if (shape.alternative != nullptr) text += "#else\n" + with_number(shape.alternative, functions) + "\n";
    text += "#endif\n\n";
  }
  return text;
}

std::size_t live_functions(const std::vector<std::string>& names) {
  std::size_t found = 0;
  for (const std::string& name : names) found += name == "real" + std::to_string(found);
  return found;
}

void BM_DisabledBlocks(benchmark::State& state, BlockShape shape) {
  using kiv::ast::Counting;
  std::size_t functions = 0;
  const std::string text = block_text(shape, shape.opening, functions);
  const auto run = [&](const std::string& t, Counting counting, kiv::ast::ParseAccount* account,
                       std::vector<std::uint64_t>& spans, std::vector<std::string>& names) {
    return timed_extract(shape.language, t, counting, account, spans, &names);
  };
  for (auto _ : state) {
    kiv::ast::ParseAccount account;
    std::vector<std::uint64_t> on_spans;
    std::vector<std::uint64_t> off_spans;
    std::vector<std::string> names;
    std::vector<std::string> off_names;
    const double on = run(text, Counting::On, &account, on_spans, names);
    const double off = shape.uncounted ? run(text, Counting::Off, nullptr, off_spans, off_names) : 0;
    state.SetIterationTime(on);
    const kiv::ast::ParseWork allowance =
        kiv::ast::work_allowance(account.parsed, account.read, kiv::ast::recovery_factor(shape.language));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["symbols"] = static_cast<double>(on_spans.size());
    state.counters["functions"] = static_cast<double>(live_functions(names));
    state.counters["of_functions"] = static_cast<double>(functions);
    if (shape.uncounted) state.counters["same_answer"] = on_spans == off_spans ? 1 : 0;
    state.counters["blanked"] = account.blanked ? 1 : 0;
    state.counters["stopped"] = account.stopped ? 1 : 0;
    state.counters["scans_per_byte"] = static_cast<double>(account.work.scans) / static_cast<double>(text.size());
    state.counters["scans_use"] = static_cast<double>(account.work.scans) / static_cast<double>(allowance.scans);
    if (shape.uncounted) state.counters["x_uncounted"] = on / off;
    if (shape.as_code) {
      std::size_t unused = 0;
      const std::string as_code = block_text(shape, "#ifdef NOTES", unused);
      kiv::ast::ParseAccount code_account;
      const double code = run(as_code, Counting::On, &code_account, off_spans, off_names);
      state.counters["as_code_functions"] = static_cast<double>(live_functions(off_names));
      state.counters["as_code_stopped"] = code_account.stopped ? 1 : 0;
      state.counters["x_as_code"] = code / on;
    }
  }
}

// BM_Conditionals/S: C and C++ texts with conditionals, extracted as extract_symbols does (the
// scan of the conditionals, the walk that finds those the grammar misread, and a second parse
// where it misread one) and read as written alone (one parse: how the extraction read every text
// before it read misread conditionals again), text by text, each way first in turn, over five
// rounds: x_as_written = the sum of each text's least time / the sum of its least time as written
// (target: the chains within 2); parsed_again = the texts parsed a second time, changed = those
// whose answer (the records' names and spans) differs from the one as written; files, MB. S:
//   ElifChain_code_64000_C, _Cpp  «#if 0», 63,999 × («int gI(void);», «#elif 0»), «int g_last(void);»,
//                                «#else», «int g_else(void);», «#endif», a function: 1.65 MB
//   ElifChain_prose_64000_C, _Cpp the same with a sentence in every branch: 4.1 MB
//   RealIf0_Cpp                  every C++ file under /usr/include and this project's components/
//                                holding a line «#if» or «#elif» of a number («#if 0», «# if (1)»)
//   RealHeaders_C                every .h file directly under /usr/include, as C
struct ConditionalTexts {
  const char* name;
  SourceLanguage language;
  int kind;  // 0: a chain of code, 1: a chain of sentences, 2: real files with a «#if 0», 3: headers
};

std::string elif_chain(std::size_t branches, bool sentences) {
  std::string text = "#if 0\n";
  for (std::size_t i = 0; i + 1 < branches; ++i) {
    text += sentences ? "The quick brown fox jumps over the lazy dog, line " + std::to_string(i) + "\n"
                      : "int g" + std::to_string(i) + "(void);\n";
    text += "#elif 0\n";
  }
  return text + "int g_last(void);\n#else\nint g_else(void);\n#endif\nint after(void) { return 0; }\n";
}

// Whether the text has a line «#if» or «#elif» whose condition begins with a digit (past blanks
// and parentheses).
bool has_numbered_condition(std::string_view text) {
  for (std::size_t line = 0; line < text.size();) {
    std::size_t at = line;
    const auto skip = [&](std::string_view chars) {
      while (at < text.size() && chars.find(text[at]) != std::string_view::npos) ++at;
    };
    skip(" \t");
    if (at < text.size() && text[at] == '#') {
      ++at;
      skip(" \t");
      const std::string_view rest = text.substr(at);
      if (rest.starts_with("if") || rest.starts_with("elif")) {
        at += rest.starts_with("if") ? 2 : 4;
        skip(" \t(");
        if (at < text.size() && text[at] >= '0' && text[at] <= '9') return true;
      }
    }
    const std::size_t feed = text.find('\n', line);
    line = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return false;
}

std::vector<std::string> conditional_texts(const ConditionalTexts& row) {
  if (row.kind == 0 || row.kind == 1) return {elif_chain(64000, row.kind == 1)};
  std::vector<std::string> texts;
  if (row.kind == 3) {
    for (const auto& path : files_under({"/usr/include"}, ".h", false)) texts.push_back(read_file(path));
    return texts;
  }
  for (const auto& root : {std::filesystem::path("/usr/include"), kiv::testing::source_dir() / "components"}) {
    for (const char* extension : {".hpp", ".cpp", ".h", ".ipp"}) {
      for (const auto& path : files_under({root}, extension, true)) {
        std::string text = read_file(path);
        if (has_numbered_condition(text)) texts.push_back(std::move(text));
      }
    }
  }
  return texts;
}

// Processor seconds of one extraction of the text, read one way; its records' names and spans.
double reading_seconds(const std::string& text, SourceLanguage language, kiv::ast::Reading reading,
                       kiv::ast::ParseAccount* account, std::string* answer) {
  const double t0 = cpu_seconds();
  const auto result = kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), text, language, std::nullopt,
                                                     account, kiv::ast::Counting::On, kiv::ast::kNoCaps, reading);
  const double seconds = cpu_seconds() - t0;
  if (answer != nullptr) {
    answer->clear();
    if (!result) *answer = "(absent)";
    else for (const auto& symbol : result->symbols) *answer += symbol.name + "@" + std::to_string(symbol.span.start_byte) + " ";
  }
  return seconds;
}

void BM_Conditionals(benchmark::State& state, ConditionalTexts row) {
  using kiv::ast::Reading;
  const std::vector<std::string> texts = conditional_texts(row);
  if (texts.empty()) return state.SkipWithError("no texts");
  double bytes = 0;
  for (const std::string& text : texts) bytes += static_cast<double>(text.size());
  constexpr std::size_t kRounds = 5;
  for (auto _ : state) {
    std::vector<double> least(texts.size(), 1e300);
    std::vector<double> least_as_written(texts.size(), 1e300);
    std::size_t parsed_again = 0;
    std::size_t changed = 0;
    double total = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        kiv::ast::ParseAccount account;
        std::string answer;
        std::string as_written;
        const bool check = round == 0;
        double read = 0;
        double written = 0;
        if ((round + i) % 2 == 0) {
          written = reading_seconds(texts[i], row.language, Reading::AsWritten, nullptr, check ? &as_written : nullptr);
          read = reading_seconds(texts[i], row.language, Reading::Conditionals, &account, check ? &answer : nullptr);
        } else {
          read = reading_seconds(texts[i], row.language, Reading::Conditionals, &account, check ? &answer : nullptr);
          written = reading_seconds(texts[i], row.language, Reading::AsWritten, nullptr, check ? &as_written : nullptr);
        }
        least[i] = std::min(least[i], read);
        least_as_written[i] = std::min(least_as_written[i], written);
        total += read;
        if (check) {
          parsed_again += account.parsed_again ? 1 : 0;
          changed += answer != as_written ? 1 : 0;
        }
      }
    }
    double read = 0;
    double written = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      read += least[i];
      written += least_as_written[i];
    }
    state.SetIterationTime(total / kRounds);
    state.counters["files"] = static_cast<double>(texts.size());
    state.counters["MB"] = bytes / 1e6;
    state.counters["x_as_written"] = read / written;
    state.counters["parsed_again"] = static_cast<double>(parsed_again);
    state.counters["changed"] = static_cast<double>(changed);
  }
}

using kiv::ast::hostile::lines_behind;
using kiv::ast::hostile::nested_brackets;
using kiv::ast::hostile::random_text;

struct HostileText {
  SourceLanguage language;
  std::string text;
};

HostileText hostile_text(int kind) {
  switch (kind) {
    case 0: return {SourceLanguage::Lua, std::string(64 * 1024 - 1, '[')};
    case 1: return {SourceLanguage::Scala, std::string(64 * 1024 - 1, '[')};
    case 2: return {SourceLanguage::Lua, std::string(1 << 20, '[')};
    case 3: return {SourceLanguage::Haskell, nested_brackets(20000)};
    case 4: return {SourceLanguage::TypeScript, random_text(8192, 179)};
    case 5: {
      std::string invalid;
      while (invalid.size() < 1200 * 1024) invalid += "\xff\xfe{(";
      return {SourceLanguage::Rust, invalid};
    }
    case 6: return {SourceLanguage::Lua, std::string(50 << 20, '[')};
    default: {
      // Lines of «a» and 4,000 «(»: a deep stack of open calls that the parser, at the text's
      // end, gathers into a copy for each of its paths in one step.
      const std::string line = "a" + std::string(4000, '(') + "\n";
      std::string text;
      while (text.size() + line.size() <= (4 << 20)) text += line;
      return {SourceLanguage::Go, text};
    }
  }
}

struct HostileRun {
  double seconds = 0;
  double peak_mb = 0;          // how far the parse raised the process's peak resident memory
  double peak_vs_ceiling = 0;  // that / the text's memory ceiling
  kiv::ast::ParseAccount account;
  bool present = false;
};

// One counted extraction of `text`, its processor time and its peak resident memory.
HostileRun hostile_run(const std::string& text, SourceLanguage language) {
  malloc_trim(0);
  const double resident_kb = status_kb("VmRSS");
  reset_peak_memory();
  HostileRun run;
  const double t0 = cpu_seconds();
  run.present = kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), text, language, std::nullopt,
                                               &run.account)
                    .has_value();
  run.seconds = cpu_seconds() - t0;
  const double peak_kb = std::max(0.0, status_kb("VmHWM") - resident_kb);
  run.peak_mb = peak_kb / 1000;
  run.peak_vs_ceiling = peak_kb * 1024 / static_cast<double>(kiv::ast::held_ceiling(text.size()));
  return run;
}

void BM_Hostile(benchmark::State& state, int kind) {
  const HostileText hostile = hostile_text(kind);
  const LangSpec& spec = kLangs[static_cast<std::size_t>(hostile.language)];
  const bool beside_valid = spec.root == kGenerated && hostile.text.size() <= (8 << 20);
  const std::string valid = beside_valid ? generate(spec, hostile.text.size()) : "";
  for (auto _ : state) {
    const double v0 = cpu_seconds();
    if (beside_valid) benchmark::DoNotOptimize(kiv::ast::extract_symbols(valid, hostile.language));
    const double valid_seconds = cpu_seconds() - v0;
    const HostileRun run = hostile_run(hostile.text, hostile.language);
    state.SetIterationTime(run.seconds);
    state.counters["MB"] = static_cast<double>(hostile.text.size()) / 1e6;
    if (beside_valid) state.counters["x_valid"] = run.seconds / valid_seconds;
    state.counters["parsed_share"] =
        static_cast<double>(run.account.parsed) / static_cast<double>(hostile.text.size());
    state.counters["stopped"] = run.account.stopped ? 1 : 0;
    state.counters["peak_MB"] = run.peak_mb;
    state.counters["peak_vs_ceiling"] = run.peak_vs_ceiling;
  }
}

// Each language's heredoc or multi-line string (or, where it has none, a long string or comment
// of another kind); PHP's texts start with its opening tag.
constexpr std::array<const char*, kiv::ast::kSourceLanguageCount> kHeredocs = {
    "r#\"", "\"\"\"", "`", "`", "`", "@\"", "\"\"\"", "R\"(", "R\"(", "<<~EOS", "<<<EOT", "\"\"\"",
    "\"\"\"", "\"\"\"", "'''", "\"\"\"", "[[", "\"\"\"", "{-", "'", "<<EOF", "<!--", "\"", "\""};

void BM_HostileShapes(benchmark::State& state, int opening) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    double total = 0;
    HostileRun slowest;
    std::string slowest_language;
    double peak_mb = 0;
    double peak_vs_ceiling = 0;
    int absent = 0;
    for (std::size_t i = 0; i < kiv::ast::kSourceLanguageCount; ++i) {
      const auto language = static_cast<SourceLanguage>(i);
      const char* open = opening == 0 ? "\"" : opening == 1 ? "/*" : kHeredocs[i];
      const std::string text =
          (language == SourceLanguage::Php ? "<?php\n" : "") + lines_behind(open, bytes);
      const HostileRun run = hostile_run(text, language);
      total += run.seconds;
      if (run.seconds >= slowest.seconds) {
        slowest = run;
        slowest_language = kLangs[i].name;
      }
      peak_mb = std::max(peak_mb, run.peak_mb);
      peak_vs_ceiling = std::max(peak_vs_ceiling, run.peak_vs_ceiling);
      if (!run.present) ++absent;
    }
    state.SetIterationTime(total);
    state.counters["slowest_s"] = slowest.seconds;
    state.counters["peak_MB"] = peak_mb;
    state.counters["peak_vs_ceiling"] = peak_vs_ceiling;
    state.counters["absent"] = absent;
    state.SetLabel("slowest: " + slowest_language);
  }
}

std::array<double, kiv::ast::kSourceLanguageCount> g_one_thread_seconds{};
std::array<double, kiv::ast::kSourceLanguageCount> g_one_thread_cpu{};

void BM_Threads(benchmark::State& state, SourceLanguage language) {
  const Corpus& c = corpus(language);
  if (c.texts.empty()) return state.SkipWithError(c.missing.c_str());
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        for (std::size_t k = next++; k < c.texts.size(); k = next++)
          benchmark::DoNotOptimize(kiv::ast::extract_symbols(c.texts[k], language));
      });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    state.SetIterationTime(seconds);
    if (threads == 1) {
      g_one_thread_seconds[static_cast<std::size_t>(language)] = seconds;
      g_one_thread_cpu[static_cast<std::size_t>(language)] = cpu;
    }
    const double one_cpu = g_one_thread_cpu[static_cast<std::size_t>(language)];
    if (one_cpu > 0) state.counters["cpu_vs_1"] = cpu / one_cpu;
    state.counters["files_per_s"] = static_cast<double>(c.texts.size()) / seconds;
    state.counters["MB_per_s"] = c.megabytes / seconds;
    const double one = g_one_thread_seconds[static_cast<std::size_t>(language)];
    if (one > 0) state.counters["speedup"] = one / seconds;
  }
}

#define KIV_LANGUAGE_ROW(L) \
  BENCHMARK_CAPTURE(BM_Language, L, SourceLanguage::L)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)

KIV_LANGUAGE_ROW(Rust);
KIV_LANGUAGE_ROW(Python);
KIV_LANGUAGE_ROW(TypeScript);
KIV_LANGUAGE_ROW(JavaScript);
KIV_LANGUAGE_ROW(Go);
KIV_LANGUAGE_ROW(CSharp);
KIV_LANGUAGE_ROW(Java);
KIV_LANGUAGE_ROW(C);
KIV_LANGUAGE_ROW(Cpp);
KIV_LANGUAGE_ROW(Ruby);
KIV_LANGUAGE_ROW(Php);
KIV_LANGUAGE_ROW(Swift);
KIV_LANGUAGE_ROW(Kotlin);
KIV_LANGUAGE_ROW(Scala);
KIV_LANGUAGE_ROW(Dart);
KIV_LANGUAGE_ROW(Zig);
KIV_LANGUAGE_ROW(Lua);
KIV_LANGUAGE_ROW(Elixir);
KIV_LANGUAGE_ROW(Haskell);
KIV_LANGUAGE_ROW(R);
KIV_LANGUAGE_ROW(Bash);
KIV_LANGUAGE_ROW(Html);
KIV_LANGUAGE_ROW(Css);
KIV_LANGUAGE_ROW(Json);
#define KIV_COUNTING_ROW(L) \
  BENCHMARK_CAPTURE(BM_Counting, L, SourceLanguage::L)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)

KIV_COUNTING_ROW(Rust);
KIV_COUNTING_ROW(Python);
KIV_COUNTING_ROW(TypeScript);
KIV_COUNTING_ROW(JavaScript);
KIV_COUNTING_ROW(Go);
KIV_COUNTING_ROW(CSharp);
KIV_COUNTING_ROW(Java);
KIV_COUNTING_ROW(C);
KIV_COUNTING_ROW(Cpp);
KIV_COUNTING_ROW(Ruby);
KIV_COUNTING_ROW(Php);
KIV_COUNTING_ROW(Swift);
KIV_COUNTING_ROW(Kotlin);
KIV_COUNTING_ROW(Scala);
KIV_COUNTING_ROW(Dart);
KIV_COUNTING_ROW(Zig);
KIV_COUNTING_ROW(Lua);
KIV_COUNTING_ROW(Elixir);
KIV_COUNTING_ROW(Haskell);
KIV_COUNTING_ROW(R);
KIV_COUNTING_ROW(Bash);
KIV_COUNTING_ROW(Html);
KIV_COUNTING_ROW(Css);
KIV_COUNTING_ROW(Json);
#define KIV_LONG_TEXT_ROW(L) \
  BENCHMARK_CAPTURE(BM_LongText, L, SourceLanguage::L)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)

KIV_LONG_TEXT_ROW(Rust);
KIV_LONG_TEXT_ROW(Python);
KIV_LONG_TEXT_ROW(TypeScript);
KIV_LONG_TEXT_ROW(JavaScript);
KIV_LONG_TEXT_ROW(Go);
KIV_LONG_TEXT_ROW(CSharp);
KIV_LONG_TEXT_ROW(Java);
KIV_LONG_TEXT_ROW(C);
KIV_LONG_TEXT_ROW(Cpp);
KIV_LONG_TEXT_ROW(Ruby);
KIV_LONG_TEXT_ROW(Php);
KIV_LONG_TEXT_ROW(Swift);
KIV_LONG_TEXT_ROW(Kotlin);
KIV_LONG_TEXT_ROW(Scala);
KIV_LONG_TEXT_ROW(Dart);
KIV_LONG_TEXT_ROW(Zig);
KIV_LONG_TEXT_ROW(Lua);
KIV_LONG_TEXT_ROW(Elixir);
KIV_LONG_TEXT_ROW(Haskell);
KIV_LONG_TEXT_ROW(R);
KIV_LONG_TEXT_ROW(Bash);
KIV_LONG_TEXT_ROW(Html);
KIV_LONG_TEXT_ROW(Css);
KIV_LONG_TEXT_ROW(Json);
// The shapes that come nearest the allowances (short lines, at the lengths measured), the texts
// whose functions the misreading lost (sentences with commas, blocks before «#else» and after
// «#if 1», unclosed quotes, calls in prose, comment openers), and the shape whose tree passes the
// memory cap as written (letters, 27.8 MB: its first parse is stopped there, after about 100 s;
// not also read under a name).
#define KIV_DISABLED_ROW(name, ...)                                                                \
  BENCHMARK_CAPTURE(BM_DisabledBlocks, name, BlockShape{__VA_ARGS__})->Unit(benchmark::kMillisecond) \
      ->UseManualTime()                                                                              \
      ->Iterations(1)
KIV_DISABLED_ROW(Cpp_20_short_lines_2_34MB, SourceLanguage::Cpp, 20, "    x @", true, nullptr, "#if 0",
                 2340 * 1000, true);
KIV_DISABLED_ROW(C_200_short_lines_20_9MB, SourceLanguage::C, 200, "    x @", true, nullptr, "#if 0",
                 20900 * 1000, true);
KIV_DISABLED_ROW(C_200_sentences_11_9MB, SourceLanguage::C, 200, "The quick brown fox, line @", false, nullptr, "#if 0",
                 11870 * 1000, true);
KIV_DISABLED_ROW(Cpp_20_sentences_6_3MB, SourceLanguage::Cpp, 20, "The quick brown fox, line @", true, nullptr, "#if 0",
                 6340 * 1000, true);
KIV_DISABLED_ROW(Cpp_20_sentences_before_else_6_7MB, SourceLanguage::Cpp, 20, "The quick brown fox, line @", false,
                 "#define ALT@ 1", "#if 0", 6740 * 1000, true);
KIV_DISABLED_ROW(Cpp_20_sentences_after_if_1_6_3MB, SourceLanguage::Cpp, 20, "The quick brown fox, line @", false,
                 nullptr, "#if 1", 6340 * 1000, false);
KIV_DISABLED_ROW(Cpp_20_unclosed_quotes_4MB, SourceLanguage::Cpp, 20, "    say \"hello @", false, nullptr, "#if 0",
                 3960 * 1000, true);
KIV_DISABLED_ROW(C_20_calls_in_prose_1_5MB, SourceLanguage::C, 20, "if we call foo(bar) then @ breaks", false, nullptr,
                 "#if 0", 1470 * 1000, true);
KIV_DISABLED_ROW(C_20_comment_openers_0_9MB, SourceLanguage::C, 20, "    the /* opener @", false, nullptr, "#if 0",
                 910 * 1000, true, false);
KIV_DISABLED_ROW(C_20_letters_27_8MB, SourceLanguage::C, 20, "a b c d e f g h i j k l", true, nullptr, "#if 0",
                 27800 * 1000, false, false);
// The conditionals' reading beside the reading as written.
#define KIV_CONDITIONALS_ROW(name, language, kind)                                                      \
  BENCHMARK_CAPTURE(BM_Conditionals, name, ConditionalTexts{#name, SourceLanguage::language, kind}) \
      ->Unit(benchmark::kMillisecond)                                                                  \
      ->UseManualTime()                                                                                \
      ->Iterations(1)
KIV_CONDITIONALS_ROW(ElifChain_code_64000_C, C, 0);
KIV_CONDITIONALS_ROW(ElifChain_code_64000_Cpp, Cpp, 0);
KIV_CONDITIONALS_ROW(ElifChain_prose_64000_C, C, 1);
KIV_CONDITIONALS_ROW(ElifChain_prose_64000_Cpp, Cpp, 1);
KIV_CONDITIONALS_ROW(RealIf0_Cpp, Cpp, 2);
KIV_CONDITIONALS_ROW(RealHeaders_C, C, 3);
// Many top-level declarations per MB: whatever is done per declaration shows here.
BENCHMARK_CAPTURE(BM_Extract4MB, Rust, SourceLanguage::Rust)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract4MB, TypeScript, SourceLanguage::TypeScript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract4MB, CSharp, SourceLanguage::CSharp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract4MB, Zig, SourceLanguage::Zig)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract4MB, Elixir, SourceLanguage::Elixir)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Hostile texts, each beside a valid text of its language and length.
BENCHMARK_CAPTURE(BM_Hostile, LuaBrackets64KiB, 0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, ScalaBrackets64KiB, 1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, LuaBrackets1MiB, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, HaskellNested40KB, 3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, TypeScriptRandom8KiB, 4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, RustInvalidUtf8_1200KiB, 5)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, LuaBrackets50MiB, 6)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Hostile, GoOpenCalls4MiB, 7)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileShapes, Quote, 0)->Arg(2)->Arg(9)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileShapes, Comment, 1)->Arg(2)->Arg(9)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileShapes, Heredoc, 2)->Arg(2)->Arg(9)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Threads, Python, SourceLanguage::Python)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Threads, Cpp, SourceLanguage::Cpp)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
