#include "skipped_branches.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "languages/mod.hpp"

namespace kiv::ast {
namespace {

// What a conditional's condition is known to be.
enum class Known : std::uint8_t { Zero, Taken, Unknown };

// The conditional directives; every other directive is read as live text.
enum class Directive : std::uint8_t { If, IfDefined, Elif, ElifDefined, Else, Endif, Other };

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_identifier_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_identifier_char(char c) noexcept { return is_identifier_start(c) || is_digit(c); }

Directive directive_named(std::string_view name) noexcept {
  if (name == "if") return Directive::If;
  if (name == "ifdef" || name == "ifndef") return Directive::IfDefined;
  if (name == "elif") return Directive::Elif;
  if (name == "elifdef" || name == "elifndef") return Directive::ElifDefined;
  if (name == "else") return Directive::Else;
  if (name == "endif") return Directive::Endif;
  return Directive::Other;
}

// One conditional of the live text: whether one of its branches so far is plainly taken, where
// its «#if» line begins, and whether a branch of it is skipped.
struct Conditional {
  bool taken = false;
  std::size_t line = 0;
  bool skips = false;
};

class Scanner {
 public:
  Scanner(std::string_view text, bool raw_strings) noexcept
      : text_(text), size_(text.size()), raw_strings_(raw_strings) {}

  SkippedBranches run() {
    std::size_t at = 0;
    bool line_start = true;  // nothing but blanks and comments so far on this line
    while (true) {
      at = joined(at);
      if (at >= size_) break;
      const char c = text_[at];
      if (c == '\n') {
        line_start = true;
        ++at;
      } else if (is_blank(c)) {
        ++at;
      } else if (c == '/' && next_is(at, '*')) {
        at = past_block_comment(joined(at + 1) + 1);
      } else if (c == '/' && next_is(at, '/')) {
        at = line_end(at);
      } else if (c == '#' && line_start) {
        line_start = false;
        at = directive(at + 1);
      } else {
        line_start = false;
        if (c == '"' || c == '\'') {
          at = past_quoted(at + 1, c);
        } else if (is_digit(c) || (c == '.' && at + 1 < size_ && is_digit(text_[at + 1]))) {
          at = past_number(at + 1);
        } else if (is_identifier_start(c)) {
          at = past_identifier(at);
        } else {
          ++at;
        }
      }
    }
    // Conditionals never closed reach the end of the text.
    while (!conditionals_.empty()) close(size_);
    return SkippedBranches{std::move(stretches_), std::move(extents_)};
  }

 private:
  // `at`, or past the backslash-newlines that begin there (which join two lines into one).
  std::size_t joined(std::size_t at) const noexcept {
    while (at < size_ && text_[at] == '\\') {
      if (at + 1 < size_ && text_[at + 1] == '\n') {
        at += 2;
      } else if (at + 2 < size_ && text_[at + 1] == '\r' && text_[at + 2] == '\n') {
        at += 3;
      } else {
        break;
      }
    }
    return at;
  }
  // Whether the character after the one at `at` (past backslash-newlines) is `c`.
  bool next_is(std::size_t at, char c) const noexcept {
    const std::size_t next = joined(at + 1);
    return next < size_ && text_[next] == c;
  }

  // Past the «*/» that closes a block comment whose text begins at `at`; the end of the text when
  // none does.
  std::size_t past_block_comment(std::size_t at) const noexcept {
    while (at < size_) {
      const void* star = std::memchr(text_.data() + at, '*', size_ - at);
      if (star == nullptr) return size_;
      at = static_cast<std::size_t>(static_cast<const char*>(star) - text_.data());
      const std::size_t next = joined(at + 1);
      if (next < size_ && text_[next] == '/') return next + 1;
      at = next;
    }
    return size_;
  }

  // The line feed that ends the line `at` is on (backslash-newlines joined), or the end of the text.
  std::size_t line_end(std::size_t at) const noexcept {
    while (at < size_) {
      const void* feed = std::memchr(text_.data() + at, '\n', size_ - at);
      if (feed == nullptr) return size_;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data());
      std::size_t before = end;
      if (before > at && text_[before - 1] == '\r') --before;
      if (before > 0 && text_[before - 1] == '\\' && before - 1 >= at) {
        at = end + 1;
        continue;
      }
      return end;
    }
    return size_;
  }

  // Past a string or character literal whose text begins at `at`, closed by `quote`: at its
  // closing quote, or at the end of its line when it has none (where the preprocessor ends it too).
  std::size_t past_quoted(std::size_t at, char quote) const noexcept {
    while (at < size_) {
      const char c = text_[at];
      if (c == quote) return at + 1;
      if (c == '\n') return at;
      if (c == '\\') {
        const std::size_t next = joined(at);
        at = next > at ? next : at + 2;  // a backslash-newline, or an escape of one character
      } else {
        ++at;
      }
    }
    return size_;
  }

  // Past the rest of a number (a preprocessing number: digits, letters, «.», an exponent's sign
  // and the digit separator «'»).
  std::size_t past_number(std::size_t at) const noexcept {
    while (true) {
      at = joined(at);
      if (at >= size_) return at;
      const char c = text_[at];
      const char before = static_cast<char>(text_[at - 1] | 0x20);
      if ((c == '+' || c == '-') && (before == 'e' || before == 'p')) {  // an exponent's sign
        ++at;
      } else if (c == '\'' && at + 1 < size_ && is_identifier_char(text_[at + 1])) {
        at += 2;
      } else if (is_identifier_char(c) || c == '.') {
        ++at;
      } else {
        return at;
      }
    }
  }

  // Past an identifier beginning at `at`; in C++, past the raw string it prefixes too.
  std::size_t past_identifier(std::size_t at) const noexcept {
    const std::size_t begin = at;
    while (at < size_ && is_identifier_char(text_[at])) ++at;
    if (!raw_strings_ || at >= size_ || text_[at] != '"') return at;
    const std::string_view prefix = text_.substr(begin, at - begin);
    if (prefix != "R" && prefix != "LR" && prefix != "uR" && prefix != "UR" && prefix != "u8R") return at;
    return past_raw_string(at + 1).value_or(at);
  }

  // Past a raw string whose delimiter begins at `at` (after «R"»), or nothing when no valid
  // delimiter and «(» follow (then the quote begins an ordinary string). An unclosed one runs to
  // the end of the text.
  std::optional<std::size_t> past_raw_string(std::size_t at) const noexcept {
    constexpr std::size_t kMostDelimiter = 16;
    std::size_t open = at;
    while (open < size_ && open - at <= kMostDelimiter) {
      const char c = text_[open];
      if (c == '(') break;
      if (c == ')' || c == '\\' || c == '"' || c == ' ' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      ++open;
    }
    if (open >= size_ || text_[open] != '(' || open - at > kMostDelimiter) return std::nullopt;
    std::string closing = ")";
    closing += text_.substr(at, open - at);
    closing += '"';
    const std::size_t close = text_.find(closing, open + 1);
    return close == std::string_view::npos ? size_ : close + closing.size();
  }

  // The directive's name beginning at `at` (past blanks), and where it ends.
  std::pair<Directive, std::size_t> directive_name(std::size_t at) const noexcept {
    at = past_blanks(at);
    std::string name;
    while (true) {
      at = joined(at);
      if (at >= size_ || !is_identifier_char(text_[at]) || name.size() > 8) break;
      name += text_[at++];
    }
    return {directive_named(name), at};
  }
  std::size_t past_blanks(std::size_t at) const noexcept {
    while (true) {
      at = joined(at);
      if (at >= size_ || (text_[at] != ' ' && text_[at] != '\t' && text_[at] != '\f' && text_[at] != '\v')) return at;
      ++at;
    }
  }

  // What the condition from `at` to the end of its directive's line is known to be, and where that
  // line ends (its line feed, or the end of the text): comments, which may run over several lines,
  // are blanks in it.
  std::pair<Known, std::size_t> condition(std::size_t at) const {
    std::string tokens;  // the condition's characters, a blank for each run of blanks
    bool plain = true;
    while (true) {
      at = joined(at);
      if (at >= size_ || text_[at] == '\n') break;
      const char c = text_[at];
      if (c == '/' && next_is(at, '*')) {
        at = past_block_comment(joined(at + 1) + 1);
        tokens += ' ';
      } else if (c == '/' && next_is(at, '/')) {
        at = line_end(at);
      } else if (c == '"' || c == '\'') {
        plain = false;
        at = past_quoted(at + 1, c);
      } else {
        if (is_blank(c)) {
          if (!tokens.empty() && tokens.back() != ' ') tokens += ' ';
        } else if (tokens.size() < 64) {
          tokens += c;
        } else {
          plain = false;
        }
        ++at;
      }
    }
    return {plain ? known(tokens) : Known::Unknown, at};
  }

  // Plain decimal digits in balanced parentheses, blanks around each.
  static Known known(std::string_view tokens) noexcept {
    std::size_t at = 0;
    std::size_t opened = 0;
    const auto skip_blanks = [&] {
      while (at < tokens.size() && tokens[at] == ' ') ++at;
    };
    skip_blanks();
    while (at < tokens.size() && tokens[at] == '(') {
      ++opened;
      ++at;
      skip_blanks();
    }
    const std::size_t digits = at;
    bool zero = true;
    for (; at < tokens.size() && is_digit(tokens[at]); ++at) {
      if (tokens[at] != '0') zero = false;
    }
    if (at == digits) return Known::Unknown;
    skip_blanks();
    while (at < tokens.size() && tokens[at] == ')' && opened > 0) {
      --opened;
      ++at;
      skip_blanks();
    }
    if (at != tokens.size() || opened != 0) return Known::Unknown;
    return zero ? Known::Zero : Known::Taken;
  }

  // Reads the directive whose «#» ends just before `at` in the live text; returns where the live
  // text goes on.
  std::size_t directive(std::size_t at) {
    const auto [kind, after_name] = directive_name(at);
    switch (kind) {
      case Directive::If: {
        const auto [value, end] = condition(after_name);
        conditionals_.push_back(Conditional{value == Known::Taken, line_begin(at - 1)});
        return value == Known::Zero ? skipped(at - 1, end) : end;
      }
      case Directive::IfDefined:
        conditionals_.push_back(Conditional{false, line_begin(at - 1)});
        return after_name;
      case Directive::Elif:
      case Directive::ElifDefined: {
        auto [value, end] = condition(after_name);
        if (kind == Directive::ElifDefined) value = Known::Unknown;
        if (conditionals_.empty()) return end;
        Conditional& open = conditionals_.back();
        if (open.taken || value == Known::Zero) return skipped(at - 1, end);
        open.taken = value == Known::Taken;
        return end;
      }
      case Directive::Else: {
        if (conditionals_.empty() || !conditionals_.back().taken) return after_name;
        return skipped(at - 1, condition(after_name).second);
      }
      case Directive::Endif:
        if (!conditionals_.empty()) close(line_end(after_name));
        return after_name;
      case Directive::Other: return after_name;
    }
    return after_name;
  }

  // Where the line that `at` is on begins (a line feed after a backslash joins no lines here: the
  // conditional's extent only needs to hold its directive).
  std::size_t line_begin(std::size_t at) const noexcept {
    const std::size_t feed = text_.rfind('\n', at);
    return feed == std::string_view::npos ? 0 : feed + 1;
  }

  // Ends the innermost conditional at `end` (its «#endif» line's end, or the text's end), keeping
  // its extent when a branch of it is skipped.
  void close(std::size_t end) {
    const Conditional done = conditionals_.back();
    conditionals_.pop_back();
    if (!done.skips) return;
    // The extents of the conditionals nested in this one (closed before it) are taken into it.
    TextStretch whole{done.line, end};
    while (!extents_.empty() && extents_.back().end >= whole.begin) {
      whole.begin = std::min(whole.begin, extents_.back().begin);
      whole.end = std::max(whole.end, extents_.back().end);
      extents_.pop_back();
    }
    extents_.push_back(whole);
  }

  // Passes over a branch of the innermost conditional that the preprocessor skips, whose opening
  // directive's «#» is at `opening` and its line ends at `end`: line by line, counting the
  // conditionals nested in it, up to the directive of its own conditional that ends it. Returns
  // where the live text goes on.
  std::size_t skipped(std::size_t opening, std::size_t end) {
    std::size_t begin = end < size_ ? end + 1 : size_;
    std::size_t line = begin;
    std::size_t nested = 0;
    while (line < size_) {
      const std::size_t first = past_blanks(line);
      if (first < size_ && text_[first] == '#') {
        const auto [kind, after_name] = directive_name(first + 1);
        const bool own = nested == 0;
        Conditional& open = conditionals_.back();
        switch (kind) {
          case Directive::If:
          case Directive::IfDefined: ++nested; break;
          case Directive::Endif:
            if (!own) {
              --nested;
              break;
            }
            add(begin, line, opening, first);
            close(line_end(after_name));
            return after_name;
          case Directive::Else:
          case Directive::Elif:
          case Directive::ElifDefined: {
            if (!own) break;
            // The branch ends here; the directive's line stays.
            auto [value, directive_end] = condition(after_name);
            if (kind != Directive::Elif) value = Known::Unknown;
            add(begin, line, opening, first);
            if (!open.taken && (kind == Directive::Else || value != Known::Zero)) {
              open.taken = value == Known::Taken;
              return kind == Directive::Else ? after_name : directive_end;
            }
            // The next branch is skipped too: it begins after this directive's line.
            opening = first;
            begin = directive_end < size_ ? directive_end + 1 : size_;
            line = begin;
            continue;
          }
          case Directive::Other: break;
        }
      }
      const std::size_t feed = line_end(line);
      line = feed < size_ ? feed + 1 : size_;
    }
    // Never closed: the rest of the text is read as it is.
    close(size_);
    return size_;
  }

  void add(std::size_t begin, std::size_t end, std::size_t opening, std::size_t closing) {
    if (begin >= end) return;
    stretches_.push_back(TextStretch{begin, end, opening, closing});
    conditionals_.back().skips = true;
  }

  std::string_view text_;
  std::size_t size_;
  bool raw_strings_;
  std::vector<Conditional> conditionals_;
  std::vector<TextStretch> stretches_;
  std::vector<TextStretch> extents_;
};

// Whether `text` may hold a directive that opens a skipped branch: a «#», blanks, «if» or «elif»,
// blanks and parentheses, then a digit, or a comment or a backslash-newline the scan reads through
// (anywhere, inside comments and strings too). Most texts hold none, and are spared the scan.
bool may_skip(std::string_view text) noexcept {
  for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
    std::size_t next = at + 1;
    while (next < text.size() && is_blank(text[next])) ++next;
    if (next < text.size() && text[next] == '\\') return true;
    const std::string_view rest = text.substr(next);
    if (rest.starts_with("if")) {
      next += 2;
    } else if (rest.starts_with("elif")) {
      next += 4;
    } else {
      continue;
    }
    while (next < text.size() && (is_blank(text[next]) || text[next] == '(')) ++next;
    if (next < text.size() && (is_digit(text[next]) || text[next] == '/' || text[next] == '\\')) return true;
  }
  return false;
}

}  // namespace

SkippedBranches skipped_branches(std::string_view text, SourceLanguage language) {
  if (language != SourceLanguage::C && language != SourceLanguage::Cpp) return {};
  if (!may_skip(text)) return {};
  return Scanner(text, language == SourceLanguage::Cpp).run();
}

namespace {

// The stretch of the sorted, disjoint `stretches` that `at` lies in, or their end.
std::vector<TextStretch>::const_iterator stretch_holding(const std::vector<TextStretch>& stretches,
                                                         std::uint64_t at) noexcept {
  const auto it = std::upper_bound(stretches.begin(), stretches.end(), at,
                                   [](std::uint64_t offset, const TextStretch& stretch) { return offset < stretch.end; });
  return it != stretches.end() && it->begin <= at ? it : stretches.end();
}

// A directive's place in the text, and the conditional its token in the tree belongs to (a null
// node until it is found).
struct DirectiveAt {
  std::uint64_t offset = 0;
  TSNode conditional{};
};

// Finds, for each of `wanted` (sorted by offset), the conditional whose directive token begins
// there: the «#if» or «#ifdef» node the token hangs from, directly or through the «#elif» and
// «#else» nodes that hang from it. One walk in text order, entering only the nodes that hold a
// wanted offset, so that a tree of many thousands of conditionals is walked once (asking a node
// for its parent walks down from the root).
void find_conditionals(TSNode root, std::vector<DirectiveAt>& wanted) {
  if (wanted.empty()) return;
  const auto first_at_or_after = [&](std::uint64_t offset) {
    return std::lower_bound(wanted.begin(), wanted.end(), offset,
                            [](const DirectiveAt& directive, std::uint64_t at) { return directive.offset < at; });
  };
  std::vector<TSNode> ancestors;  // of the cursor's node, outermost first
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool entering = true;
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (entering) {
      const std::uint64_t start = ts_node_start_byte(node);
      const std::uint64_t end = ts_node_end_byte(node);
      auto it = first_at_or_after(start);
      if (it != wanted.end() && it->offset < end) {
        if (ts_node_child_count(node) > 0) {
          ancestors.push_back(node);
          ts_tree_cursor_goto_first_child(&cursor);
          continue;
        }
        // A token beginning at a wanted offset: a directive's, when its kind says so.
        if (it->offset == start && !ts_node_is_named(node) && !ts_node_is_missing(node) &&
            ts_node_type(node)[0] == '#' && !ancestors.empty()) {
          std::size_t up = ancestors.size() - 1;
          const auto is_branch = [](TSNode branch) {
            const std::string_view kind = languages::node_kind(branch);
            return kind == "preproc_elif" || kind == "preproc_else" || kind == "preproc_elifdef";
          };
          while (up > 0 && is_branch(ancestors[up])) --up;
          const TSNode conditional = ancestors[up];
          const std::string_view kind = languages::node_kind(conditional);
          if (kind == "preproc_if" || kind == "preproc_ifdef") {
            for (; it != wanted.end() && it->offset == start; ++it) it->conditional = conditional;
          }
        }
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      entering = true;
    } else if (ts_tree_cursor_goto_parent(&cursor)) {
      ancestors.pop_back();
      entering = false;
    } else {
      break;
    }
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

std::vector<TextStretch> misread_branches(const TSTree* tree, const std::vector<TextStretch>& branches) {
  // Every branch's opening and closing directive, by offset (one branch's closing directive may be
  // the next one's opening).
  std::vector<DirectiveAt> directives;
  directives.reserve(branches.size() * 2);
  for (const TextStretch& branch : branches) {
    directives.push_back(DirectiveAt{branch.opening});
    directives.push_back(DirectiveAt{branch.closing});
  }
  std::sort(directives.begin(), directives.end(),
            [](const DirectiveAt& a, const DirectiveAt& b) { return a.offset < b.offset; });
  find_conditionals(ts_tree_root_node(tree), directives);
  const auto conditional_at = [&](std::uint64_t offset) {
    return std::lower_bound(directives.begin(), directives.end(), offset,
                            [](const DirectiveAt& directive, std::uint64_t at) { return directive.offset < at; })
        ->conditional;
  };
  std::vector<TextStretch> out;
  for (const TextStretch& branch : branches) {
    const TSNode opened = conditional_at(branch.opening);
    const TSNode closed = conditional_at(branch.closing);
    if (ts_node_is_null(opened) || ts_node_is_null(closed) || !ts_node_eq(opened, closed)) out.push_back(branch);
  }
  return out;
}

std::string blanked(std::string_view text, const std::vector<TextStretch>& stretches) {
  std::string out(text);
  for (const TextStretch& stretch : stretches) {
    for (std::uint64_t at = stretch.begin; at < stretch.end && at < out.size(); ++at) {
      if (out[at] != '\n' && out[at] != '\r') out[at] = ' ';
    }
  }
  return out;
}

namespace {

bool outside(const std::vector<TextStretch>& excluded, std::uint64_t at) noexcept {
  return stretch_holding(excluded, at) == excluded.end();
}

// The records and members that do not begin inside `excluded`.
std::size_t live_records(const std::vector<CodeSymbol>& symbols, const std::vector<TextStretch>& excluded) {
  std::size_t count = 0;
  for (const CodeSymbol& symbol : symbols) {
    if (outside(excluded, symbol.span.start_byte)) count += 1 + live_records(symbol.children, excluded);
  }
  return count;
}

// Whether `more` holds each record of `base` that does not begin inside `excluded`, with its members.
bool holds(const std::vector<CodeSymbol>& more, const std::vector<CodeSymbol>& base,
           const std::vector<TextStretch>& excluded) {
  // `more` by where each record begins.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_start;
  by_start.reserve(more.size());
  for (std::size_t i = 0; i < more.size(); ++i) by_start.emplace_back(more[i].span.start_byte, i);
  std::sort(by_start.begin(), by_start.end());
  for (const CodeSymbol& record : base) {
    if (!outside(excluded, record.span.start_byte)) continue;
    bool found = false;
    for (auto it = std::lower_bound(by_start.begin(), by_start.end(), std::pair{record.span.start_byte, std::size_t{0}});
         !found && it != by_start.end() && it->first == record.span.start_byte; ++it) {
      const CodeSymbol& candidate = more[it->second];
      found = candidate.kind == record.kind && candidate.name == record.name &&
              holds(candidate.children, record.children, excluded);
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool adds_to(const ExtractionResult& more, const ExtractionResult& base, const std::vector<TextStretch>& conditionals) {
  if (!holds(more.symbols, base.symbols, conditionals)) return false;
  // The imports outside the conditionals, by where each begins and its text.
  const auto live_imports = [&](const std::vector<ImportRecord>& imports) {
    std::vector<std::pair<std::uint64_t, std::string_view>> out;
    for (const ImportRecord& import : imports)
      if (outside(conditionals, import.span.start_byte)) out.emplace_back(import.span.start_byte, import.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto more_imports = live_imports(more.imports);
  const auto base_imports = live_imports(base.imports);
  if (!std::includes(more_imports.begin(), more_imports.end(), base_imports.begin(), base_imports.end())) return false;
  return live_records(more.symbols, conditionals) + more_imports.size() >
         live_records(base.symbols, conditionals) + base_imports.size();
}

}  // namespace kiv::ast
