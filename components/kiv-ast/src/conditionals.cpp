#include "conditionals.hpp"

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

// The conditional directives; every other directive is read as text.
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

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// One pass over the text, in text order, keeping the conditionals open at each place. How the
// lines of a skipped branch are read is `Skipped`: as the preprocessor reads them (comments,
// strings and raw strings passed over whole, as everywhere else), or by their lines alone.
class Scanner {
 public:
  enum class Skipped : std::uint8_t { AsThePreprocessor, ByLines };

  Scanner(std::string_view text, bool raw_strings, Skipped skipped) noexcept
      : text_(text), size_(text.size()), raw_strings_(raw_strings), by_lines_(skipped == Skipped::ByLines) {}

  Conditionals run() {
    std::size_t at = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    bool line_start = true;  // nothing but blanks and comments so far on this line
    while (true) {
      if (skipping_ && by_lines_) {
        // At a line's start, or at the line feed before it.
        if (at < size_ && text_[at] == '\n') ++at;
        if (at >= size_) break;
        const std::size_t first = past_blanks(at);
        at = first < size_ && text_[first] == '#' ? directive(first) : line_end(at);
        line_start = false;
        continue;
      }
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
        at = directive(at);
      } else {
        line_start = false;
        if (open_.empty()) text_outside_ = true;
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
    left_open_ = !open_.empty();
    mark_whole_text();
    return std::move(out_);
  }

  // Whether a conditional was still open at the end of the text.
  bool left_open() const noexcept { return left_open_; }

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

  // Where the line that `at` is on begins (a line feed after a backslash joins no lines here: the
  // conditional's extent only needs to hold its directive).
  std::size_t line_begin(std::size_t at) const noexcept {
    const std::size_t feed = text_.rfind('\n', at);
    return feed == std::string_view::npos ? 0 : feed + 1;
  }

  // Reads the directive whose «#» is at `hash`; returns where the text goes on (the end of the
  // directive's line, or where the rest of a directive that is not a conditional's begins).
  std::size_t directive(std::size_t hash) {
    const auto [kind, after_name] = directive_name(hash + 1);
    if (open_.empty() && kind != Directive::If && kind != Directive::IfDefined) text_outside_ = true;
    if (kind == Directive::Other) return skipping_ && by_lines_ ? line_end(after_name) : after_name;
    auto [value, end] = condition(after_name);
    if (kind != Directive::If && kind != Directive::Elif) value = Known::Unknown;
    if (skipping_) {
      // Only the conditionals nested in the skipped branch are counted, up to its own directive.
      if (kind == Directive::If || kind == Directive::IfDefined) {
        ++nested_;
        return end;
      }
      if (nested_ > 0) {
        if (kind == Directive::Endif) --nested_;
        return end;
      }
    }
    switch (kind) {
      case Directive::If:
      case Directive::IfDefined: {
        Conditional conditional;
        conditional.begin = line_begin(hash);
        conditional.opening = hash;
        if (!open_.empty()) {
          const Open& outer = open_.back();
          conditional.parent = outer.index;
          conditional.in_first_kept =
              out_.branches[outer.branch].directive == out_.conditionals[outer.index].first_kept;
        }
        open_.push_back(Open{static_cast<std::uint32_t>(out_.conditionals.size()), 0, false});
        out_.conditionals.push_back(conditional);
        begin_branch(hash, end, value == Known::Zero, value == Known::Taken);
        return end;
      }
      case Directive::Elif:
      case Directive::ElifDefined:
      case Directive::Else: {
        if (open_.empty()) return end;  // none to belong to: read as text
        const bool taken = open_.back().taken;
        end_branch(hash);
        begin_branch(hash, end, taken || value == Known::Zero, value == Known::Taken);
        return end;
      }
      case Directive::Endif: {
        if (open_.empty()) return end;
        end_branch(hash);
        Conditional& done = out_.conditionals[open_.back().index];
        done.endif = hash;
        done.end = end;
        done.closed = true;
        open_.pop_back();
        return end;
      }
      case Directive::Other: break;
    }
    return end;
  }

  // A branch of the innermost open conditional begins with the directive at `hash`, whose line
  // ends at `end`.
  void begin_branch(std::size_t hash, std::size_t end, bool skipped, bool taken) {
    Open& open = open_.back();
    Conditional& conditional = out_.conditionals[open.index];
    open.branch = out_.branches.size();
    open.taken = open.taken || taken;
    out_.branches.push_back(Branch{hash, end, size_, open.index, skipped});
    if (skipped) {
      conditional.skips = true;
    } else {
      ++conditional.kept;
      if (conditional.first_kept == UINT64_MAX) conditional.first_kept = hash;
    }
    skipping_ = skipped;
    nested_ = 0;
  }
  void end_branch(std::size_t hash) {
    out_.branches[open_.back().branch].end = hash;
    skipping_ = false;
  }

  // The text's one conditional, closed, of one branch not skipped, with nothing but comments outside
  // it, is the whole text.
  void mark_whole_text() {
    if (text_outside_) return;
    std::size_t top = 0;
    Conditional* whole = nullptr;
    for (Conditional& conditional : out_.conditionals) {
      if (conditional.parent >= 0) continue;
      ++top;
      whole = &conditional;
    }
    if (top == 1 && whole->closed && whole->kept == 1 && !whole->skips) whole->whole_text = true;
  }

  // A conditional not yet closed: its index, its current branch's, and whether one of its
  // branches so far is plainly taken.
  struct Open {
    std::uint32_t index = 0;
    std::size_t branch = 0;
    bool taken = false;
  };

  std::string_view text_;
  std::size_t size_;
  bool raw_strings_;
  bool by_lines_;
  Conditionals out_;
  std::vector<Open> open_;
  bool skipping_ = false;   // in a branch of the innermost open conditional that is skipped
  std::size_t nested_ = 0;  // conditionals open inside that skipped branch
  bool left_open_ = false;
  bool text_outside_ = false;  // anything but comments outside every conditional
};

// Whether `text` may hold a conditional: a «#», blanks, then «i» (as «if» begins), or a comment or
// a backslash-newline the scan reads through. Most texts of other languages hold none.
bool may_hold_conditional(std::string_view text) noexcept {
  for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
    std::size_t next = at + 1;
    while (next < text.size() && is_blank(text[next])) ++next;
    if (next < text.size() && (text[next] == 'i' || text[next] == '\\' || text[next] == '/')) return true;
  }
  return false;
}

}  // namespace

Conditionals scan_conditionals(std::string_view text, SourceLanguage language) {
  if (language != SourceLanguage::C && language != SourceLanguage::Cpp) return {};
  if (!may_hold_conditional(text)) return {};
  const bool raw_strings = language == SourceLanguage::Cpp;
  Scanner preprocessor(text, raw_strings, Scanner::Skipped::AsThePreprocessor);
  Conditionals read = preprocessor.run();
  if (!preprocessor.left_open()) return read;
  // The preprocessor would refuse the text; a reader reads the skipped branches' lines.
  Scanner reader(text, raw_strings, Scanner::Skipped::ByLines);
  Conditionals by_lines = reader.run();
  return reader.left_open() ? read : by_lines;
}

namespace {

// A directive's place in the text, its conditional, and the conditional of the tree its token
// belongs to (0 until it is found: none).
struct DirectiveAt {
  std::uint64_t offset = 0;
  std::uint32_t conditional = 0;
  std::uint64_t found = 0;
};

bool is_branch_kind(std::string_view kind) noexcept {
  return kind == "preproc_elif" || kind == "preproc_else" || kind == "preproc_elifdef";
}

// Finds, for each of `wanted` (sorted by offset), the conditional of the tree whose directive token
// begins there: the «#if» or «#ifdef» node the token hangs from, directly or through the «#elif»
// and «#else» nodes that hang from it, named by its start (plus one). One walk in text order,
// entering only the nodes that hold a wanted offset, with the conditional each node on the way
// belongs to kept as it goes down (a chain of thousands of «#elif» nests as deep).
void find_conditionals(TSNode root, std::vector<DirectiveAt>& wanted) {
  if (wanted.empty()) return;
  const auto first_at_or_after = [&](std::uint64_t offset) {
    return std::lower_bound(wanted.begin(), wanted.end(), offset,
                            [](const DirectiveAt& directive, std::uint64_t at) { return directive.offset < at; });
  };
  std::vector<std::uint64_t> belongs_to;  // for each node on the cursor's way down, outermost first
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
          const std::string_view kind = languages::node_kind(node);
          std::uint64_t conditional = 0;
          if (kind == "preproc_if" || kind == "preproc_ifdef") {
            conditional = start + 1;
          } else if (is_branch_kind(kind) && !belongs_to.empty()) {
            conditional = belongs_to.back();
          }
          belongs_to.push_back(conditional);
          ts_tree_cursor_goto_first_child(&cursor);
          continue;
        }
        // A token beginning at a wanted offset: a directive's, when its kind says so.
        if (it->offset == start && !ts_node_is_named(node) && !ts_node_is_missing(node) &&
            ts_node_type(node)[0] == '#' && !belongs_to.empty()) {
          for (; it != wanted.end() && it->offset == start; ++it) it->found = belongs_to.back();
        }
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      entering = true;
    } else if (ts_tree_cursor_goto_parent(&cursor)) {
      belongs_to.pop_back();
      entering = false;
    } else {
      break;
    }
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

std::vector<bool> misread_conditionals(const TSTree* tree, const Conditionals& conditionals) {
  const std::vector<Conditional>& all = conditionals.conditionals;
  // Every directive of the closed conditionals: each branch's, and each «#endif».
  std::vector<DirectiveAt> directives;
  directives.reserve(conditionals.branches.size() + all.size());
  for (const Branch& branch : conditionals.branches) {
    if (all[branch.conditional].closed) directives.push_back(DirectiveAt{branch.directive, branch.conditional});
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].closed) directives.push_back(DirectiveAt{all[i].endif, static_cast<std::uint32_t>(i)});
  }
  std::sort(directives.begin(), directives.end(),
            [](const DirectiveAt& a, const DirectiveAt& b) { return a.offset < b.offset; });
  find_conditionals(ts_tree_root_node(tree), directives);
  std::vector<bool> misread(all.size(), false);
  std::vector<std::uint64_t> read_as(all.size(), 0);
  for (const DirectiveAt& directive : directives) {
    std::uint64_t& first = read_as[directive.conditional];
    if (directive.found == 0 || (first != 0 && first != directive.found)) misread[directive.conditional] = true;
    if (first == 0) first = directive.found;
  }
  return misread;
}

std::vector<bool> to_read_again(const Conditionals& conditionals, const std::vector<bool>& misread) {
  const std::vector<Conditional>& all = conditionals.conditionals;
  std::vector<bool> again(all.size(), false);
  std::vector<bool> looked_at(all.size(), false);  // whether how the grammar read it matters
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Conditional& conditional = all[i];
    if (conditional.parent < 0) {
      looked_at[i] = true;
    } else {
      const auto parent = static_cast<std::size_t>(conditional.parent);
      looked_at[i] = looked_at[parent] && (all[parent].whole_text || !all[parent].closed ||
                                           (again[parent] && conditional.in_first_kept));
    }
    again[i] = looked_at[i] && conditional.closed && misread[i] && !conditional.whole_text &&
               (conditional.skips || conditional.kept > 1);
  }
  return again;
}

namespace {

// `stretches` sorted, those that overlap or touch made one.
std::vector<TextStretch> merged(std::vector<TextStretch> stretches) {
  std::sort(stretches.begin(), stretches.end(),
            [](const TextStretch& a, const TextStretch& b) { return a.begin < b.begin; });
  std::vector<TextStretch> out;
  for (const TextStretch& stretch : stretches) {
    if (stretch.begin >= stretch.end) continue;
    if (!out.empty() && stretch.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, stretch.end);
    } else {
      out.push_back(stretch);
    }
  }
  return out;
}

// The stretch of the sorted, disjoint `stretches` that `at` lies in, or their end.
std::vector<TextStretch>::const_iterator stretch_holding(const std::vector<TextStretch>& stretches,
                                                         std::uint64_t at) noexcept {
  const auto it = std::upper_bound(stretches.begin(), stretches.end(), at,
                                   [](std::uint64_t offset, const TextStretch& stretch) { return offset < stretch.end; });
  return it != stretches.end() && it->begin <= at ? it : stretches.end();
}

}  // namespace

SecondReading read_as_taken(std::string_view text, const Conditionals& conditionals,
                            const std::vector<bool>& read_again) {
  const std::vector<Conditional>& all = conditionals.conditionals;
  std::vector<TextStretch> blanks;
  std::vector<TextStretch> changed;
  for (const Branch& branch : conditionals.branches) {
    const Conditional& conditional = all[branch.conditional];
    if (!conditional.closed) continue;
    if (read_again[branch.conditional]) blanks.push_back(TextStretch{branch.directive, branch.directive_end});
    if (branch.skipped || (read_again[branch.conditional] && branch.directive != conditional.first_kept))
      blanks.push_back(TextStretch{branch.directive_end, branch.end});
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].closed || (!read_again[i] && !all[i].skips)) continue;
    if (read_again[i]) blanks.push_back(TextStretch{all[i].endif, all[i].end});
    changed.push_back(TextStretch{all[i].begin, all[i].end});
  }
  SecondReading out;
  out.blanked = merged(std::move(blanks));
  out.changed = merged(std::move(changed));
  out.text = blanked(text, out.blanked);
  return out;
}

SecondReading skipped_blanked(std::string_view text, const Conditionals& conditionals) {
  const std::vector<Conditional>& all = conditionals.conditionals;
  std::vector<TextStretch> blanks;
  std::vector<TextStretch> changed;
  for (const Branch& branch : conditionals.branches) {
    if (branch.skipped && all[branch.conditional].closed)
      blanks.push_back(TextStretch{branch.directive_end, branch.end});
  }
  for (const Conditional& conditional : all) {
    if (conditional.skips && conditional.closed) changed.push_back(TextStretch{conditional.begin, conditional.end});
  }
  SecondReading out;
  out.blanked = merged(std::move(blanks));
  out.changed = merged(std::move(changed));
  out.text = blanked(text, out.blanked);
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

bool lies_inside(const std::vector<TextStretch>& stretches, const SourceSpan& span) noexcept {
  const auto it = stretch_holding(stretches, span.start_byte);
  return it != stretches.end() && span.end_byte <= it->end;
}

void drop_symbols_inside(std::vector<CodeSymbol>& symbols, const std::vector<TextStretch>& stretches) {
  std::erase_if(symbols, [&](const CodeSymbol& symbol) { return lies_inside(stretches, symbol.span); });
  for (CodeSymbol& symbol : symbols) drop_symbols_inside(symbol.children, stretches);
}

// Every record, at any depth.
void all_records(const std::vector<CodeSymbol>& symbols, std::vector<const CodeSymbol*>& out) {
  for (const CodeSymbol& symbol : symbols) {
    out.push_back(&symbol);
    all_records(symbol.children, out);
  }
}

}  // namespace

void drop_inside(ExtractionResult& result, const std::vector<TextStretch>& stretches) {
  if (stretches.empty()) return;
  drop_symbols_inside(result.symbols, stretches);
  std::erase_if(result.imports, [&](const ImportRecord& import) { return lies_inside(stretches, import.span); });
}

bool keeps(const ExtractionResult& again, const ExtractionResult& first, const std::vector<TextStretch>& changed) {
  const auto outside = [&](std::uint64_t at) { return stretch_holding(changed, at) == changed.end(); };
  std::vector<const CodeSymbol*> found;
  std::vector<const CodeSymbol*> wanted;
  all_records(again.symbols, found);
  all_records(first.symbols, wanted);
  // Where the records of `again` lie, by start and end, each with the furthest end of those before
  // it: a stretch lies inside one of them that begins before it and reaches its end, or that begins
  // where it does and reaches past it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(found.size());
  for (const CodeSymbol* record : found) spans.emplace_back(record->span.start_byte, record->span.end_byte);
  std::sort(spans.begin(), spans.end());
  std::vector<std::uint64_t> furthest(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) furthest[i] = std::max(spans[i].second, i > 0 ? furthest[i - 1] : 0);
  const auto inside_another = [&](const SourceSpan& span) {
    const auto from = std::lower_bound(spans.begin(), spans.end(), std::pair{span.start_byte, std::uint64_t{0}});
    const auto before = static_cast<std::size_t>(from - spans.begin());
    if (before > 0 && furthest[before - 1] >= span.end_byte) return true;
    const auto to = std::upper_bound(from, spans.end(), std::pair{span.start_byte, UINT64_MAX});
    return to != from && std::prev(to)->second > span.end_byte;
  };
  // A record of `first` stands in `again` as the same name at the same start; else inside one of
  // its records; else as a record of the same name left over.
  std::vector<std::pair<std::uint64_t, std::string_view>> places;
  places.reserve(found.size());
  for (const CodeSymbol* record : found) places.emplace_back(record->span.start_byte, record->name);
  std::sort(places.begin(), places.end());
  std::vector<bool> taken(places.size(), false);
  std::vector<std::string_view> needed;
  for (const CodeSymbol* record : wanted) {
    if (!outside(record->span.start_byte)) continue;
    const std::pair<std::uint64_t, std::string_view> place{record->span.start_byte, record->name};
    auto it = std::lower_bound(places.begin(), places.end(), place);
    while (it != places.end() && *it == place && taken[static_cast<std::size_t>(it - places.begin())]) ++it;
    if (it != places.end() && *it == place) {
      taken[static_cast<std::size_t>(it - places.begin())] = true;
    } else if (!inside_another(record->span)) {
      needed.push_back(record->name);
    }
  }
  std::vector<std::string_view> left;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!taken[i]) left.push_back(places[i].second);
  }
  std::vector<std::string_view> imports;
  std::vector<std::string_view> needed_imports;
  for (const ImportRecord& import : again.imports) imports.push_back(import.text);
  for (const ImportRecord& import : first.imports) {
    if (outside(import.span.start_byte) && !inside_another(import.span)) needed_imports.push_back(import.text);
  }
  const auto holds = [](std::vector<std::string_view>& have, std::vector<std::string_view>& want) {
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
  };
  return holds(left, needed) && holds(imports, needed_imports);
}

}  // namespace kiv::ast
