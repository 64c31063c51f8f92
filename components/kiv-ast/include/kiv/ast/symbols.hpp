// Source-code symbols: the symbols a source text declares and its imports, in 24 languages, read
// from the tree-sitter syntax tree of the language's grammar.
//
// `extract_symbols` parses one text with the grammar of the language asked for and hands the tree
// to that language's extractor, which lists the declared symbols (functions, methods, types,
// modules, constants, ..., members nested in their container's `children`) and the imports, both
// in source order. Extractors never fail: what they cannot read yields no record. The result is
// absent only when the grammar cannot be loaded (its ABI version is outside the runtime's 13 to
// 15, or it is not part of this build), the parser returns no tree, or the parse passes limits the
// caller set (`ParseLimits`); a text without any recognised construct gives a present result with
// two empty lists.
//
// Texts of any length are parsed whole, and a text's answer is its whole parse's whenever that
// parse finishes within its allowance. On hostile text (a long run of brackets, a deeply nested
// broken text) the parser's error recovery does work growing with the square of the text:
// minutes for 64 KiB. So each parse counts its work as it goes (the bytes handed to the lexer,
// re-reads included; the parser's steps; the memory it asks for, and the memory it holds as the
// process holds it) and is stopped when any count passes an allowance proportional to how far
// the parse has come, several times what the valid sources measured need; a parse never holds
// more than 1 GiB (about 1.1 GiB of the process's resident memory at its peak). The counts
// depend on the text and the grammar alone, so a text gives the same answer on every machine,
// under any load and whatever the state of the heap.
//
// What a stopped parse gives: the text is read again in pieces from its start, all of them under
// one allowance (twice the whole parse's, for as far as the pieces have come), so that a stopped
// text costs a small multiple of the parse that stopped. A piece is cut only where its own parse
// confirms a top-level boundary: two sound top-level constructs (complete, without an error or
// missing node) meet there, and no error of the piece lies after where its lexer first read to
// the piece's end (a string, comment or heredoc the piece's end leaves open is read to that end,
// and what follows it is not the text's reading); the piece after must begin with that very
// construct, or the cut is dropped and the piece before is cut earlier. So a piece never ends
// inside a string, a heredoc or a comment, never inside a construct whose members could be read
// as top-level ones, and never between a declaration and the comments, decorators or attributes
// above it. Every piece of a PHP text is read after its opening tag, and every piece of a JSON
// object after its opening bracket (its members count only when they read as that object's
// own). The result joins what the pieces give, with positions in the whole text; for valid
// texts (one too long for the memory ceiling, say) it is the whole parse's answer.
//
// What is given up, so that no declaration the text does not have is ever listed: a piece with
// no confirmed boundary is read again longer, and when that is stopped in turn, or the
// re-read's allowance is spent, the rest of the text gives nothing. That is the lot of a
// region after a hostile stretch, and of texts whose pieces the parser reads as one error at
// their top level (headers whose «extern "C" {» opens in one conditional and closes in
// another), in which no construct is confirmed (a grammar that marks errors in every one, such
// as Kotlin's on one-line class bodies) or whose declarations all sit under one node (Haskell's):
// such a text too long to be held gives nothing past its first piece. Nor is a stopped text
// read further once its pieces have come as far as its whole parse did (and at least 1 MiB)
// without a symbol or an import: its rest gives nothing. The last piece, which reaches the end
// of the text, gives all it has. A grammar that loses the first declarations of
// any text it starts on may lose them again at the start of a piece.
//
// Positions are byte offsets into the UTF-8 text (zero-based, end exclusive); rows and columns
// are zero-based and columns count bytes. Texts with invalid UTF-8 are parsed as they are; a name
// whose bytes are not valid UTF-8 reads as empty, and a signature, doc comment or import text
// with invalid bytes becomes the empty text.
//
// Ownership and threads: every call creates its own parser and tree and releases both before it
// returns; the result owns copies of all its texts. Calls share no state and may run on any
// number of threads at once.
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

// Limits a caller may add to one parse; by default there are none beyond the work allowance.
struct ParseLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // a longer text is not parsed
  // A parse still running after this much wall time is stopped (the parser reports its progress
  // every hundred steps). The default, the largest duration, never stops one. A time limit makes
  // the answer depend on the machine and its load; the work allowance alone does not.
  std::chrono::steady_clock::duration time_budget = std::chrono::steady_clock::duration::max();
};

// Parses `source` (UTF-8) with the grammar of `language` and lists its symbols and imports.
// Absent when the grammar cannot be loaded or the parser returns no tree, when the text is longer
// than `limits.max_bytes`, or when the parse (or a piece of it) runs past `limits.time_budget`. A
// parse that passes its work allowance or its memory ceiling gives what its pieces give (above).
// Never throws for bad input (only std::bad_alloc).
std::optional<ExtractionResult> extract_symbols(std::string_view source, SourceLanguage language,
                                                const ParseLimits& limits = {});

}  // namespace kiv::ast
