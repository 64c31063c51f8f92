// Text analysis for retrieval: stemmer, topic groups, splitters, content kinds and keywords.
#include "kiv/memgine/text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::memgine {
namespace {

namespace utf8 = kiv::base::utf8;

// The first suffix that fits is cut, so a longer one must stand before a shorter one that it ends
// with. With "ation" ahead of "tion", "authentication" gives "authentic" and not "authentica".
constexpr std::array<std::string_view, 21> kWordSuffixes = {
    "ation", "tion", "ment", "ness", "able", "ible", "ence", "ance", "ing", "ful", "ous",
    "ive",   "ize",  "ise",  "ify",  "ate",  "ed",   "er",   "ly",   "al",  "es"};

// Each row is a set of words treated as related. topic_stems keeps the same rows and positions,
// and topic_synonyms reads the two side by side.
const std::vector<std::vector<std::string_view>>& topic_groups() {
  static const base::NoDestroy<std::vector<std::vector<std::string_view>>> groups(
      std::vector<std::vector<std::string_view>>{
      {"auth", "authenticate", "authorization", "credential", "login", "jwt", "token", "verify"},
      {"db", "database", "sql", "query", "postgres", "sqlite", "mysql"},
      {"err", "error", "exception", "panic", "fail", "failure"},
      {"config", "configuration", "setting", "preference", "option"},
      {"msg", "message", "notification", "alert", "event"},
      {"req", "request", "http", "api", "endpoint", "route"},
      {"resp", "response", "reply", "result", "output"},
      {"mem", "memory", "cache", "buffer", "storage"},
      {"exec", "execute", "run", "invoke", "call", "dispatch"},
      {"parse", "deserialize", "decode", "unmarshal", "extract"},
      {"serial", "serialize", "encode", "marshal", "format"},
      {"nav", "navigate", "redirect", "goto"},
  });
  return *groups;
}

// The stems of the topic words, group by group, computed once.
const std::vector<std::vector<std::string>>& topic_stems() {
  static const base::NoDestroy<std::vector<std::vector<std::string>>> stems([] {
    std::vector<std::vector<std::string>> out;
    for (const auto& group : topic_groups()) {
      auto& g = out.emplace_back();
      for (std::string_view word : group) g.push_back(strip_word_suffix(word));
    }
    return out;
  }());
  return *stems;
}

struct LanguageMarkers {
  ContentKind kind;
  std::vector<std::string_view> markers;
};

// Markers are matched as substrings, case included, and each counts once however often it occurs.
// The order of rows matters: on equal counts the later row wins, so a text with two JavaScript and
// two TypeScript markers is taken as TypeScript.
const std::vector<LanguageMarkers>& language_markers() {
  static const base::NoDestroy<std::vector<LanguageMarkers>> table(std::vector<LanguageMarkers>{
      {ContentKind::Rust, {"fn ", "pub fn", "impl ", "trait ", "mod ", "#[", "let mut ", "::"}},
      {ContentKind::Python,
       {"def ", "async def", "elif ", "self.", "import ", "__init__", "None", "True", "False"}},
      {ContentKind::JavaScript,
       {"function ", "const ", "let ", "var ", "=> ", "===", "!==", "require(", "console."}},
      {ContentKind::TypeScript,
       {"interface ", ": string", ": number", ": boolean", "readonly ", "as const"}},
      {ContentKind::Go, {"func ", "package ", "go func", ":= ", "fmt."}},
      {ContentKind::Java, {"public class", "private ", "protected ", "System.out", "@Override"}},
      {ContentKind::Cpp, {"#include", "std::", "cout", "nullptr", "template<"}},
      {ContentKind::Shell, {"#!/bin", "echo ", "fi\n", "done\n", "esac", "$(", "export "}},
      {ContentKind::Sql,
       {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE TABLE", "ALTER TABLE", "JOIN "}},
  });
  return *table;
}

// One of these nearly settles that a text is code, while the weak markers below include ordinary
// English words and need braces or a strong marker beside them.
constexpr std::array<std::string_view, 7> kStrongCodeMarkers = {"fn ",   "def ", "impl ", "struct ",
                                                                "enum ", "=>",   "->"};
constexpr std::array<std::string_view, 10> kWeakCodeMarkers = {
    "function ", "class ", "import ", "from ", "const ", "let ", "var ", "export ", "pub ", "use "};

using StopSet = std::unordered_set<std::string_view>;

// The kind's number is used as the index without a range check. The rows must therefore follow the
// order of the code kinds in ContentKind, and other kinds must not get here; extract_keywords
// tests is_code_kind first.
const StopSet& stop_words(ContentKind kind) {
  static const base::NoDestroy<std::vector<std::string_view>> common(std::vector<std::string_view>{
      "return", "if",   "else", "for",  "while", "true",     "false", "new",  "this",
      "static", "void", "null", "break", "continue", "try", "catch", "throw"});
  // Joins the words shared by all languages with a language's own. The sets hold views, which stay
  // good because the words are string literals.
  auto make = [](std::vector<std::string_view> own) {
    StopSet set(common->begin(), common->end());
    set.insert(own.begin(), own.end());
    return set;
  };
  static const base::NoDestroy<std::array<StopSet, 10>> sets(std::array<StopSet, 10>{
      make({"fn", "let", "const", "pub", "mut", "use", "mod", "crate", "super", "struct", "enum",
            "impl", "trait", "async", "await", "where", "type", "match", "ref", "move", "dyn",
            "unsafe"}),
      make({"def", "class", "import", "from", "pass", "none", "self", "elif", "except", "finally",
            "yield", "lambda", "nonlocal", "global", "assert", "with", "as", "in", "is", "not",
            "and", "or"}),
      make({"function", "const", "let", "var", "export", "default", "async", "await", "typeof",
            "instanceof", "undefined", "require"}),
      make({"function", "const", "let", "var", "export", "default", "async", "await", "typeof",
            "instanceof", "undefined", "require"}),
      make({"func", "package", "import", "defer", "go", "chan", "select", "range", "switch", "case",
            "fallthrough"}),
      make({"public", "private", "protected", "class", "interface", "extends", "implements",
            "final", "abstract", "synchronized", "volatile", "import", "package", "throws"}),
      make({"include", "namespace", "using", "template", "typename", "virtual", "override",
            "const", "auto", "inline", "extern", "typedef", "class", "struct", "enum"}),
      make({"echo", "fi", "do", "done", "then", "esac", "elif", "local", "export", "readonly",
            "set"}),
      make({"select", "from", "where", "and", "or", "not", "insert", "into", "update", "set",
            "delete", "create", "alter", "drop", "table", "join", "on", "as", "order", "by",
            "group", "having", "limit"}),
      make({"fn", "let", "const", "var", "pub", "mut", "return", "def", "class", "import", "from",
            "function", "export", "default"}),
  });
  return (*sets)[static_cast<std::size_t>(kind)];
}

bool holds_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_ascii_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Brackets and quotes are not separators here, so "file_name (new)" splits into "file", "name" and
// "(new)".
bool is_prose_separator(char32_t c) {
  return c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || utf8::is_white_space(c);
}


// Calls `piece(view)` for every maximal run of characters of `text` for which `separator` is
// false. `text` must be well-formed.
template <typename Separator, typename Piece>
void split_pieces(std::string_view text, Separator separator, Piece piece) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len;
    // ASCII bytes are complete characters in UTF-8, so the decoder is called only for longer ones.
    if (b < 0x80) {
      c = b;
      len = 1;
    } else {
      const utf8::Decoded d = utf8::decode(text, i);
      c = d.code_point;
      len = d.length;
    }
    if (separator(c)) {
      if (i > start) piece(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // The last piece has no separator after it and would be lost without this call.
  if (i > start) piece(text.substr(start, i - start));
}

// The text, repaired when it holds ill-formed bytes; `storage` keeps a repaired copy alive.
std::string_view well_formed(std::string_view text, std::string& storage) {
  if (utf8::is_valid(text)) return text;
  storage = utf8::lossy(text);
  return storage;
}

// Accepts lines such as "port = 80" or "port: 80", where the key is under 30 bytes and has no
// space. Comment lines do not count. Neither does a bare "port:", because trimming leaves no space
// after the colon.
bool is_key_value_line(std::string_view raw) {
  const std::string_view line = utf8::trim_white_space(raw);
  if (line.empty() || line.starts_with("#") || line.starts_with("//")) return false;
  std::size_t pos = line.find(" = ");
  if (pos == std::string_view::npos) pos = line.find(": ");
  if (pos == std::string_view::npos) return false;
  return pos < 30 && line.substr(0, pos).find(' ') == std::string_view::npos;
}

}  // namespace

// Beyond ASCII, letters follow the Unicode Alphabetic property, and number characters of any sort
// count as digits, superscripts included.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Roman numeral characters count as letters here, as Unicode gives them the Alphabetic property.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Gives a rough stem, not always a word: "running" becomes "runn". It suits comparison with other
// stems made the same way. Words under 4 bytes are only lower-cased.
std::string strip_word_suffix(std::string_view word) {
  std::string w = utf8::to_lower(word);
  if (w.size() < 4) return w;
  for (std::string_view suffix : kWordSuffixes) {
    // At least 3 bytes must remain, so "nation" keeps its ending.
    if (w.size() >= suffix.size() + 3 && std::string_view(w).ends_with(suffix)) {
      w.resize(w.size() - suffix.size());
      return w;
    }
  }
  // Reached only when no suffix was cut. It drops a plural s, as in "tokens", but leaves "class"
  // alone.
  if (w.back() == 's' && !std::string_view(w).ends_with("ss")) w.pop_back();
  return w;
}

// Returns all words of every group that holds the word or one with the same stem, the word itself
// included if it is listed. "Tokens" has the stem "token" and so brings in the whole group with
// "auth" and "login". An unlisted word gives an empty set.
TermSet topic_synonyms(std::string_view word) {
  TermSet out;
  const std::string w = utf8::to_lower(word);
  const std::string stem = strip_word_suffix(word);
  const auto& groups = topic_groups();
  const auto& stems = topic_stems();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    bool match = false;
    for (std::size_t i = 0; i < groups[g].size() && !match; ++i) {
      match = groups[g][i] == w || stems[g][i] == stem;
    }
    if (match) {
      for (std::string_view m : groups[g]) out.emplace(m);
    }
  }
  return out;
}

TermSet prose_terms(std::string_view text) {
  TermSet out;
  const std::string lower = utf8::to_lower(text);  // well-formed, and lower-casing adds no separator
  split_pieces(lower, is_prose_separator, [&](std::string_view piece) { out.emplace(piece); });
  return out;
}

// Unlike prose_terms it keeps the case and splits at all ASCII punctuation, so "(New)" gives
// "New".
TermSet word_tokens(std::string_view text) {
  TermSet out;
  std::string storage;
  const std::string_view t = well_formed(text, storage);
  split_pieces(
      t, [](char32_t c) { return utf8::is_white_space(c) || is_ascii_punctuation(c); },
      [&](std::string_view piece) { out.emplace(piece); });
  return out;
}

// Tries the cheapest signs first: enclosing brackets or a "---" opening, then the share of key and
// value lines, then language markers, and last general signs of code. The first that is clear
// enough decides, and Prose is what remains.
ContentKind detect_content_kind(std::string_view text) {
  // Every marker is ASCII and ill-formed bytes are never ASCII, so the raw bytes are read as
  // they are.
  const std::string_view t = utf8::trim_white_space(text);
  if (!t.empty()) {
    const bool opens = t.front() == '[' || t.front() == '{';
    const bool closes = t.back() == ']' || t.back() == '}';
    // The bracket kinds are not compared with each other; any opening one at the start and any
    // closing one at the end will do.
    if ((opens && closes) || (t.size() >= 3 && t.starts_with("---"))) return ContentKind::StructuredData;
  }

  std::size_t lines = 0;
  std::size_t key_value = 0;
  if (!t.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = t.find('\n', start);
      std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      ++lines;
      if (is_key_value_line(line)) ++key_value;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  // The share must exceed 0.6 and blank lines count as lines. Of 5 lines, 4 are enough and 3 are
  // not. A single line is never judged this way.
  if (lines >= 2 && static_cast<float>(key_value) / static_cast<float>(lines) > 0.6f) {
    return ContentKind::StructuredData;
  }

  ContentKind best = ContentKind::Prose;
  std::size_t best_count = 0;
  for (const LanguageMarkers& language : language_markers()) {
    std::size_t count = 0;
    // The untrimmed text is searched, because markers such as "done\n" need the final newline that
    // trimming would remove.
    for (std::string_view marker : language.markers) count += holds_text(text, marker) ? 1 : 0;
    // With no marker found at all, every language ties at 0 and best ends up as the last row. It
    // therefore means nothing unless best_count is at least 1, which both uses below make sure of.
    if (count >= best_count) {  // the later language wins a tie
      best_count = count;
      best = language.kind;
    }
  }
  if (best_count >= 2) return best;

  std::size_t strong = 0;
  std::size_t weak = 0;
  for (std::string_view marker : kStrongCodeMarkers) strong += holds_text(text, marker) ? 1 : 0;
  for (std::string_view marker : kWeakCodeMarkers) weak += holds_text(text, marker) ? 1 : 0;
  // Counts up to two signs: a pair of braces, and a parenthesis together with a semicolon.
  const std::size_t structural = (holds_text(text, "{") && holds_text(text, "}") ? 1 : 0) +
                                 (holds_text(text, "(") && holds_text(text, ";") ? 1 : 0);
  // "struct A { int x; };" has one strong marker and a pair of braces, so it is code. It holds no
  // language marker, so the result is OtherCode. "fn main() {}" passes the same test with one Rust
  // marker and gives Rust.
  const bool code = strong >= 2 || (strong == 1 && weak + structural >= 1) ||
                    (strong == 0 && structural >= 1 && weak >= 2);
  if (!code) return ContentKind::Prose;
  return best_count == 1 ? best : ContentKind::OtherCode;
}

// Prose goes to prose_terms, with no stop words and no minimum length. Code is split at everything
// that is not a letter or digit, so "read_file" gives "read" and "file".
TermSet extract_keywords(std::string_view text, ContentKind kind) {
  if (!is_code_kind(kind)) return prose_terms(text);
  const StopSet& stop = stop_words(kind);
  TermSet out;
  std::string storage;
  const std::string_view t = well_formed(text, storage);
  split_pieces(
      t, [](char32_t c) { return !is_letter_or_digit(c); },
      [&](std::string_view piece) {
        // Lower-cased before the lookup because the stop words are stored in lower case. The
        // length is in bytes, so a single letter outside ASCII is kept while a single ASCII one is
        // dropped.
        std::string word = utf8::to_lower(piece);
        if (word.size() >= 2 && !stop.contains(word)) out.insert(std::move(word));
      });
  return out;
}

}  // namespace kiv::memgine
