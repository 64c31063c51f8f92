// A compact text form of extraction results, so that table cases compare whole results at once.
//
// One line per symbol: `Kind name «signature»`, then ` doc«...»` and ` parent=name` when set;
// children follow indented by two blanks. One line per import: `import «text»`, with ` as name`
// when it has an alias. Line feeds inside texts are written as \n. Spans are left out (tests
// that check positions read them directly, or compare `spans`).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast {

inline void PrintTo(const SourceSpan& span, std::ostream* out) {
  *out << span.start_byte << ".." << span.end_byte << " (" << span.start.row << ':' << span.start.column << " to "
       << span.end.row << ':' << span.end.column << ')';
}
inline void PrintTo(const SourcePoint& point, std::ostream* out) { *out << point.row << ':' << point.column; }

}  // namespace kiv::ast

namespace kiv::ast::testing {

inline std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

inline void render_symbols(const std::vector<CodeSymbol>& symbols, int depth, std::string& out) {
  for (const CodeSymbol& s : symbols) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += symbol_kind_name(s.kind);
    out += ' ';
    out += escaped(s.name);
    out += " «" + escaped(s.signature) + "»";
    if (s.doc_comment) out += " doc«" + escaped(*s.doc_comment) + "»";
    if (s.parent) out += " parent=" + escaped(*s.parent);
    out += '\n';
    render_symbols(s.children, depth + 1, out);
  }
}

inline std::string render(const ExtractionResult& result) {
  std::string out;
  render_symbols(result.symbols, 0, out);
  for (const ImportRecord& i : result.imports) {
    out += "import «" + escaped(i.text) + "»";
    if (i.alias) out += " as " + *i.alias;
    out += '\n';
  }
  return out;
}

// The records' names with their spans, one a line, members indented; then each import's text and
// offset.
inline void render_spans(const std::vector<CodeSymbol>& symbols, int depth, std::string& out) {
  for (const CodeSymbol& symbol : symbols) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + symbol.name + " " +
           std::to_string(symbol.span.start_byte) + "-" + std::to_string(symbol.span.end_byte) + " " +
           std::to_string(symbol.span.start.row) + ":" + std::to_string(symbol.span.start.column) + "\n";
    render_spans(symbol.children, depth + 1, out);
  }
}
inline std::string spans(const ExtractionResult& result) {
  std::string out;
  render_spans(result.symbols, 0, out);
  for (const ImportRecord& import : result.imports)
    out += import.text + " " + std::to_string(import.span.start_byte) + "\n";
  return out;
}

// The rendered result of `source`, or "(absent)".
inline std::string extract_text(std::string_view source, SourceLanguage language) {
  const auto result = extract_symbols(source, language);
  return result ? render(*result) : std::string("(absent)");
}

// One case of a language's table: the source and its whole rendered result.
struct Case {
  const char* name;
  std::string source;
  std::string expected;
};

// Checks every case of the table, naming the failing ones.
inline void expect_cases(SourceLanguage language, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(extract_text(c.source, language), c.expected) << c.name;
}

}  // namespace kiv::ast::testing
