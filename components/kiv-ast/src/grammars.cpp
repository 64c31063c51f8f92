#include "grammars.hpp"

#include <array>
#include <cstddef>

// The entry functions of the generated parsers (kiv_tree_sitter). A build that leaves a grammar
// out links an entry of that name answering null (cmake/KivTreeSitter.cmake).
extern "C" {
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) const TSLanguage* grammar(void);
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
}

namespace kiv::ast {
namespace {

using GrammarEntry = const TSLanguage* (*)(void);

// In the order of the language values.
constexpr std::array<GrammarEntry, kSourceLanguageCount> kGrammars = {{
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) grammar,
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
}};

}  // namespace

const TSLanguage* grammar_of(SourceLanguage language) noexcept {
  const auto index = static_cast<std::size_t>(language);
  if (index >= kGrammars.size()) return nullptr;
  return kGrammars[index]();
}

}  // namespace kiv::ast
