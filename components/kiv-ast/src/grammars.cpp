#include "grammars.hpp"

#include <array>
#include <cstddef>

// The entry functions of the generated parsers (kiv_tree_sitter).
extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
#ifndef KIV_AST_CLASSIFIER_GRAMMARS_ONLY
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_json(void);
#endif
}

namespace kiv::ast {
namespace {

using GrammarEntry = const TSLanguage* (*)(void);

// In the order of the language values.
constexpr std::array<GrammarEntry, kSourceLanguageCount> kGrammars = {
    tree_sitter_rust,  tree_sitter_python, tree_sitter_tsx, tree_sitter_javascript, tree_sitter_go,
#ifndef KIV_AST_CLASSIFIER_GRAMMARS_ONLY
    tree_sitter_c_sharp, tree_sitter_java, tree_sitter_c, tree_sitter_cpp, tree_sitter_ruby, tree_sitter_php,
    tree_sitter_swift, tree_sitter_kotlin, tree_sitter_scala, tree_sitter_dart, tree_sitter_zig, tree_sitter_lua,
    tree_sitter_elixir, tree_sitter_haskell, tree_sitter_r, tree_sitter_bash, tree_sitter_html, tree_sitter_css,
    tree_sitter_json,
#endif
};

}  // namespace

const TSLanguage* grammar_of(SourceLanguage language) noexcept {
  const auto index = static_cast<std::size_t>(language);
  if (index >= kGrammars.size() || kGrammars[index] == nullptr) return nullptr;
  return kGrammars[index]();
}

}  // namespace kiv::ast
