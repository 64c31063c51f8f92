// One small sample per language, each declaring one symbol, shared by the tests that run every
// language.
#pragma once

#include <string>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast::testing {

// Ties a language to a source text and the name its extraction must begin with.
struct Sample {
  SourceLanguage language;
  std::string source;
  // Compared exactly with the name of the first symbol, so it is spelled as the extractor reports
  // it: the CSS class keeps its dot, while the HTML row expects the bare id.
  std::string first_symbol;
};

// A new language needs a row here, because the coverage test checks each value below
// kSourceLanguageCount against this list. Whatever a grammar needs around the declaration must not
// yield an earlier symbol: Go's package clause and PHP's opening tag come first in their texts,
// yet run is still the first symbol.
inline const std::vector<Sample> kSamples = {
    {SourceLanguage::Rust, "fn run() {}", "run"},
    {SourceLanguage::Python, "def run(): pass", "run"},
    {SourceLanguage::TypeScript, "function run(): void {}", "run"},
    {SourceLanguage::JavaScript, "function run() {}", "run"},
    {SourceLanguage::Go, "package main\nfunc run() {}\n", "run"},
    {SourceLanguage::CSharp, "class Run {}", "Run"},
    {SourceLanguage::Java, "class Run {}", "Run"},
    {SourceLanguage::C, "void run(void) {}", "run"},
    {SourceLanguage::Cpp, "void run() {}", "run"},
    {SourceLanguage::Ruby, "def run\nend\n", "run"},
    {SourceLanguage::Php, "<?php function run() {}", "run"},
    {SourceLanguage::Swift, "func run() {}", "run"},
    {SourceLanguage::Kotlin, "fun run() {}", "run"},
    {SourceLanguage::Scala, "def run(): Unit = ()", "run"},
    {SourceLanguage::Dart, "void run() {}", "run"},
    {SourceLanguage::Zig, "fn run() void {}", "run"},
    {SourceLanguage::Lua, "function run() end", "run"},
    {SourceLanguage::Elixir, "defmodule Run do\nend\n", "Run"},
    {SourceLanguage::Haskell, "run :: Int\nrun x = x\n", "run"},
    {SourceLanguage::R, "run <- function() 1", "run"},
    {SourceLanguage::Bash, "run() { :; }", "run"},
    {SourceLanguage::Html, "<main id='run'></main>", "run"},
    {SourceLanguage::Css, ".run {}", ".run"},
    {SourceLanguage::Json, "{\"run\": 1}", "run"},
};

}  // namespace kiv::ast::testing
