// Source-code symbols: the symbols a source text declares and its imports, in 24 languages, read
// from the tree-sitter syntax tree of the language's grammar.
//
// `extract_symbols` parses one text with the grammar of the language asked for and hands the tree
// to that language's extractor, which lists the declared symbols (functions, methods, types,
// modules, constants, ..., members nested in their container's `children`) and the imports, both
// in source order. Extractors never fail: what they cannot read yields no record. A text without
// any recognised construct gives a present result with two empty lists.
//
// A text's answer is that of its whole parse, or absent. The text is parsed whole (once; a C or C++
// text at most twice, below), whatever its length, and a parse is stopped, its answer absent, when
// it passes its work allowance (the bytes handed to the lexer, the parser's steps, the bytes it
// asks for and the table entries it looks through: each a rate per byte the parser has come, set
// with a margin over the most that valid texts of all 24 grammars were measured to need), when it
// holds more memory than its ceiling (64 MiB and 256 bytes a byte of the text, as the process holds
// memory, at most 4 GiB), or past the caller's limits (`ParseLimits`). Text that makes the parser's
// error recovery work hard (a long run of brackets, a deeply nested broken text, in some grammars
// the lines behind an unclosed quote) is so stopped soon after the parser reaches it. Of the valid
// texts measured, only these are absent, each from some length on (src/parse_work.hpp has the
// lengths): those whose tree takes more than 4 GiB (from 28 to 250 MB, by language and kind), those
// whose parse grows faster than the text (Kotlin's one-line class bodies, Scala's definitions on
// one line, C and C++ with one conditional block under a name of very many lines that are not
// code), C++ expressions and lists of thousands of comparisons, and C and C++ whose conditional
// blocks under a name hold numbers, letters or other tokens of a byte or two. The answer is also
// absent when the grammar cannot be loaded (its ABI version is outside the runtime's 13 to 15, or
// it is not part of this build) or the parser returns no tree. The counts depend on the text and
// the grammar alone, so a text gives the same answer on every machine and under any load.
//
// A text with syntax errors gives what the parser's error-tolerant tree holds: the declarations
// the extractor recognises in it, the erroneous stretches giving nothing.
//
// C and C++: the grammars read the lines of every preprocessor conditional as code, those of a
// branch the preprocessor is known to skip too («#if 0», «#elif 0», and every «#elif» and «#else»
// after a «#if 1» or «#elif 1», where the condition is plainly a number: decimal digits, in
// parentheses or not, blanks and comments around), and the directives among that code. Where the
// tree shows a conditional misread, its directives not read as those of one conditional (a
// skipped block of notes, sentences or unclosed quotes, whose errors can take the block's «#endif»
// and the declarations after it; the two headers of one function under «#ifdef» and «#else»), the
// text is parsed again read as the preprocessor and a tags generator read it: every skipped branch
// blanked, and of a misread conditional only the first branch not skipped kept, its directives
// blanked too. Directives are found as the preprocessor finds them (a directive inside a comment,
// a string or a character literal is none, in a skipped branch too; a byte-order mark is passed
// over). Blanks keep line ends, so offsets, rows and columns stay, and every record's texts are
// the text's as written. Nothing that lies wholly inside a conditional so read is listed; that
// parse's records are the answer when they hold every record of the first that begins outside
// those conditionals (or when the first parse was stopped), else the first parse's are. So the
// declarations around a misread conditional are listed and nothing from a skipped branch is,
// unless reading it again would lose a declaration the first parse found; and a text whose
// conditionals the grammar reads right gives what it gave (src/conditionals.hpp has the rules).
//
// Positions are byte offsets into the UTF-8 text (zero-based, end exclusive); rows and columns
// are zero-based and columns count bytes. Texts with invalid UTF-8 are parsed as they are; a name
// whose bytes are not valid UTF-8 reads as empty, and a signature, doc comment or import text
// with invalid bytes becomes the empty text.
//
// Ownership and threads: every call creates its own parser and tree (for a C or C++ text parsed
// again, a second pair once the first is released) and releases both before it returns; the
// result owns copies of all its texts. Calls share no state and may run on any number of threads
// at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ast {

// One value per row of languages.def, numbered in row order (TypeScript is the TSX dialect).
enum class SourceLanguage : std::uint8_t {
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) language,
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
};
inline constexpr std::size_t kSourceLanguageCount = 0
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) +1
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
    ;
std::string_view source_language_name(SourceLanguage language) noexcept;

// A position as the parser reports it: zero-based row, zero-based column in bytes.
struct SourcePoint {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePoint&, const SourcePoint&) = default;
};

// Where a syntax node lies.
struct SourceSpan {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;  // just past the node's last byte
  SourcePoint start;
  SourcePoint end;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Value 7 is unassigned.
enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Class = 3,
  Enum = 4,
  Trait = 5,
  Interface = 6,
  Variable = 8,
  Module = 9,
  TypeAlias = 10,
  Impl = 11,
};
std::string_view symbol_kind_name(SymbolKind kind) noexcept;

// One declared symbol; owns its texts and its children.
struct CodeSymbol {
  std::string name;
  SymbolKind kind = SymbolKind::Function;
  // The declaration's text in its language's form (the header before the body, the whole text,
  // or a formatted text such as "mod {}"); may be empty.
  std::string signature;
  std::optional<std::string> doc_comment;
  // The enclosing container's name, for a member; absent at the top level.
  std::optional<std::string> parent;
  std::vector<CodeSymbol> children;  // the container's members, in source order
  SourceSpan span;                   // of the declaration node
};

// One import, include or reference to another file or module.
struct ImportRecord {
  std::string text;
  std::optional<std::string> alias;  // the local name, for languages that bind one
  SourceSpan span;
};

struct ExtractionResult {
  std::vector<CodeSymbol> symbols;  // top-level symbols in source order
  std::vector<ImportRecord> imports;
  SourceLanguage language = SourceLanguage::Rust;
};

// Limits a caller may add to one parse; by default there are none beyond the work allowance and
// the memory ceiling.
struct ParseLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // a longer text is not parsed
  // A parse still running after this much wall time is stopped (the parser reports its progress
  // every hundred steps). The default, the largest duration, never stops one. A time limit makes
  // the answer depend on the machine and its load; the work allowance alone does not.
  std::chrono::steady_clock::duration time_budget = std::chrono::steady_clock::duration::max();
};

// Parses `source` (UTF-8) with the grammar of `language` and lists its symbols and imports.
// Absent when the grammar cannot be loaded or the parser returns no tree, when the text is longer
// than `limits.max_bytes`, or when the parse passes its work allowance, its memory ceiling or
// `limits.time_budget` (above). Never throws for bad input (only std::bad_alloc).
std::optional<ExtractionResult> extract_symbols(std::string_view source, SourceLanguage language,
                                                const ParseLimits& limits = {});

}  // namespace kiv::ast
