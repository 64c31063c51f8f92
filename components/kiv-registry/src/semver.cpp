// Semantic versions and requirements: a small parser over a cursor, and the comparator rules.
#include "semver.hpp"

#include <algorithm>
#include <limits>

namespace kiv::registry::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Names what stopped the parser, for the error texts; the empty case is handled first because
// `front()` needs at least one character.
std::string describe(std::string_view rest) {
  if (rest.empty()) return "end of input";
  return "character '" + std::string(1, rest.front()) + "'";
}

// Reads a number of a version at the front of `rest`.
base::Expected<std::uint64_t, std::string> number(std::string_view& rest, std::string_view what) {
  // The digits are counted first and `rest` is advanced only after all the checks, so on failure
  // it still points at the number.
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) return "unexpected " + describe(rest) + " while parsing " + std::string(what);
  // A lone "0" is valid, "01" is not.
  if (n > 1 && rest.front() == '0') return "invalid leading zero in " + std::string(what);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
    // The test comes before the multiplication because an unsigned overflow would wrap silently.
    // For the maximum 18446744073709551615, the last step has value 1844674407370955161: digit 5
    // just fits, while digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "value of " + std::string(what) + " exceeds 64 bits";
    }
    value = value * 10 + digit;
  }
  rest.remove_prefix(n);
  return value;
}

// Dot-separated identifiers at the front of `rest`; numeric ones checked for leading zeros
// unless `build`.
base::Expected<std::vector<std::string>, std::string> identifiers(std::string_view& rest, bool build) {
  const std::string what = build ? "build metadata" : "pre-release identifier";
  std::vector<std::string> out;
  while (true) {
    std::size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    // Reached by a bare "1.0.0-" as well as by two dots in a row, as in "rc..1".
    if (n == 0) return "empty identifier segment in " + what;
    const std::string_view segment = rest.substr(0, n);
    // In a pre-release "01" is refused, while "0" and "0a1" pass; build metadata may hold "01".
    // `compare_pre` relies on this when it compares numbers by their length.
    if (!build && n > 1 && segment.front() == '0' &&
        std::all_of(segment.begin(), segment.end(), is_digit)) {
      return "invalid leading zero in " + what;
    }
    out.emplace_back(segment);
    rest.remove_prefix(n);
    // Stops at the first character that cannot belong here, such as '+' or ',', and leaves it for
    // the caller to judge.
    if (rest.empty() || rest.front() != '.') return out;
    rest.remove_prefix(1);
  }
}

// The emptiness test matters because `all_of` is true for an empty range.
bool all_digits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

void skip_spaces(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
}

// `given` tells a written '^' from the default caret, which `comparator` needs to decide whether a
// '*' may change the operator.
Op read_op(std::string_view& rest, bool& given) {
  given = true;
  auto take = [&](std::size_t n, Op op) {
    rest.remove_prefix(n);
    return op;
  };
  // The two-character operators must be tried first; otherwise ">=1" would be taken as '>' with a
  // stray '=' before the number.
  if (rest.starts_with(">=")) return take(2, Op::greater_eq);
  if (rest.starts_with("<=")) return take(2, Op::less_eq);
  if (rest.starts_with('>')) return take(1, Op::greater);
  if (rest.starts_with('<')) return take(1, Op::less);
  if (rest.starts_with('=')) return take(1, Op::exact);
  if (rest.starts_with('~')) return take(1, Op::tilde);
  if (rest.starts_with('^')) return take(1, Op::caret);
  given = false;
  return Op::caret;
}

// Reads one comparator such as ">=1.2.3-rc.1" and leaves `rest` at whatever follows it. Minor and
// patch may be missing, and an unset part later means "not constrained" or "no higher than given",
// depending on the operator.
base::Expected<Comparator, std::string> comparator(std::string_view& rest) {
  Comparator c;
  bool op_given = false;
  c.op = read_op(rest, op_given);
  skip_spaces(rest);
  auto major = number(rest, "major version number");
  if (!major.ok()) return major.error();
  c.major = major.value();
  bool wildcard = false;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    if (!rest.empty() && is_wildcard(rest.front())) {
      rest.remove_prefix(1);
      wildcard = true;
      // "1.*" becomes a wildcard comparator, but ">=1.*" keeps its operator and, with minor unset,
      // means the same as ">=1".
      if (!op_given) c.op = Op::wildcard;
    } else {
      auto minor = number(rest, "minor version number");
      if (!minor.ok()) return minor.error();
      c.minor = minor.value();
    }
  }
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    if (!rest.empty() && is_wildcard(rest.front())) {
      rest.remove_prefix(1);
      if (!op_given) c.op = Op::wildcard;
    } else if (wildcard) {
      // After a wildcard minor only another wildcard may follow: "1.*.*" is accepted and "1.*.3"
      // is not.
      return std::string("unexpected character after wildcard in version requirement");
    } else {
      auto patch = number(rest, "patch version number");
      if (!patch.ok()) return patch.error();
      c.patch = patch.value();
    }
  }
  // A pre-release is read only after a full three-part version. In "1.2-rc" the '-' is left over,
  // and `parse_requirement` then complains of a missing comma.
  if (c.patch && rest.starts_with('-')) {
    rest.remove_prefix(1);
    auto pre = identifiers(rest, false);
    if (!pre.ok()) return pre.error();
    c.pre = std::move(pre).value();
  }
  // Build metadata is checked for form and then dropped, since it plays no part in matching.
  if (c.patch && rest.starts_with('+')) {
    rest.remove_prefix(1);
    auto build = identifiers(rest, true);
    if (!build.ok()) return build.error();
  }
  skip_spaces(rest);
  return c;
}

// Unset parts match any number, but the pre-release must still be equal: "=1.2" accepts 1.2.7 and
// refuses 1.2.7-rc.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return compare_pre(v.pre, c.pre) == 0;
}

// The first differing part decides. Running out of given parts means equal so far, hence not
// greater: ">1.2" refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

// The mirror of `matches_greater`: "<1.2" accepts 1.1.9 and refuses 1.2.0, because equal given
// parts are not less.
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// Parts given before the patch are fixed and the patch may rise: "~1.2.3" accepts 1.2.9 but not
// 1.3.0, and "~1" accepts 1.9.0.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

// The leftmost non-zero part is fixed and those after it may rise: "^1.2.3" accepts 1.9.0,
// "^0.2.3" accepts 0.2.9 but not 0.3.0, and "^0.0.3" accepts only patch 3 of 0.0.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" takes minor 2 and up, while "^0.2" takes minor 2 alone.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // Reached only when all three numbers are equal, so the pre-release is left to decide:
  // "^1.2.3-beta" refuses 1.2.3-alpha.
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::exact:
    case Op::wildcard: return matches_exact(c, v);
    case Op::greater: return matches_greater(c, v);
    // The two halves cover different versions when parts are unset: for ">=1.2", 1.2.5 passes
    // through the exact match and 1.3.0 through the greater one.
    case Op::greater_eq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::less: return matches_less(c, v);
    case Op::less_eq: return matches_exact(c, v) || matches_less(c, v);
    case Op::tilde: return matches_tilde(c, v);
    case Op::caret: return matches_caret(c, v);
  }
  return false;
}

}  // namespace

// Writes a form that `parse_version` reads back; `check_min_version` puts it behind ">=" to build
// a requirement.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

// Returns -1, 0 or 1 by the precedence of pre-releases, identifier by identifier from the left.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // No pre-release ranks above any pre-release, so 1.0.0 comes after 1.0.0-rc.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    int r = 0;
    if (an && bn) {
      // Comparing length first and text second gives numeric order without converting, so no
      // length can overflow: "9" is below "10". It holds because leading zeros were refused during
      // parsing.
      r = a[i].size() != b[i].size() ? (a[i].size() < b[i].size() ? -1 : 1) : a[i].compare(b[i]);
    } else if (an != bn) {
      // A numeric identifier ranks below one with a letter or hyphen, so "1" comes before "alpha".
      r = an ? -1 : 1;
    } else {
      r = a[i].compare(b[i]);
    }
    if (r != 0) return r < 0 ? -1 : 1;
  }
  // With all shared identifiers equal the shorter list is lower: "alpha" comes before "alpha.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Stricter than a requirement: all three numbers must be present, and spaces, operators and
// wildcards are errors. Callers trim beforehand if they want to allow surrounding space.
base::Expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::string("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  const std::pair<std::uint64_t*, std::string_view> parts[] = {
      {&v.major, "major version number"}, {&v.minor, "minor version number"}, {&v.patch, "patch version number"}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!rest.starts_with('.')) {
        // The error names the part already read: "1.2" fails with "unexpected end of input after
        // minor version number, expected '.'".
        return "unexpected " + describe(rest) + " after " + std::string(parts[i - 1].second) + ", expected '.'";
      }
      rest.remove_prefix(1);
    }
    auto n = number(rest, parts[i].second);
    if (!n.ok()) return n.error();
    *parts[i].first = n.value();
  }
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    auto pre = identifiers(rest, false);
    if (!pre.ok()) return pre.error();
    v.pre = std::move(pre).value();
  }
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    auto build = identifiers(rest, true);
    if (!build.ok()) return build.error();
    v.build = std::move(build).value();
  }
  if (!rest.empty()) return "unexpected " + describe(rest) + " after the version";
  return v;
}

// Reads comparators separated by commas, all of which must hold. A space alone does not separate
// them: ">=1.2 <2" fails at '<' for want of a comma.
base::Expected<Requirement, std::string> parse_requirement(std::string_view text) {
  std::string_view rest = text;
  skip_spaces(rest);
  if (!rest.empty() && is_wildcard(rest.front())) {
    std::string_view after = rest.substr(1);
    skip_spaces(after);
    // A lone wildcard yields no comparators, so `satisfies` accepts every version without a
    // pre-release and refuses those with one.
    if (after.empty()) return Requirement{};
    if (after.starts_with(',')) {
      return "wildcard req (" + std::string(1, rest.front()) + ") must be the only comparator in the version req";
    }
    return std::string("unexpected character after wildcard in version requirement");
  }
  if (rest.empty()) return std::string("unexpected end of input while parsing major version number");
  Requirement req;
  while (true) {
    auto c = comparator(rest);
    if (!c.ok()) return c.error();
    req.comparators.push_back(std::move(c).value());
    if (rest.empty()) return req;
    if (!rest.starts_with(',')) return "expected comma after version requirement, found " + describe(rest);
    rest.remove_prefix(1);
    // After a comma another comparator is required, so a trailing one, as in "1.2,", fails inside
    // `number` at the end of input.
    skip_spaces(rest);
  }
}

// Matching the comparators is not enough for a pre-release version. One comparator must also name
// the same three numbers with a pre-release of its own: 1.3.0-beta meets ">=1.3.0-alpha", but
// neither ">=1.2.0" nor ">=1.2.0-alpha".
bool satisfies(const Requirement& requirement, const Version& version) {
  for (const Comparator& c : requirement.comparators) {
    if (!matches(c, version)) return false;
  }
  if (version.pre.empty()) return true;
  return std::any_of(requirement.comparators.begin(), requirement.comparators.end(), [&](const Comparator& c) {
    // An unset minor or patch compares unequal to any number, so a partial comparator such as
    // ">=1" never admits a pre-release.
    return c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty();
  });
}

}  // namespace kiv::registry::semver
