// Semantic versions and version requirements, for the minimum runtime version of a manifest.
//
// Version: MAJOR.MINOR.PATCH, then optionally "-" and a pre-release (dot-separated identifiers of
// ASCII letters, digits and '-'; numeric ones without leading zeros) and "+" and build metadata
// (the same characters, leading zeros allowed). Numbers have no leading zeros and fit 64 bits.
//
// Requirement: comparators separated by commas (spaces allowed around them), each an optional
// operator (=, >, >=, <, <=, ~, ^; none means ^) and a version whose minor and patch may be left
// out or written as *, x or X (a wildcard without an operator matches that whole range); a lone
// wildcard matches every version without a pre-release. A pre-release is allowed only after a
// patch number. A version satisfies a requirement when it satisfies every comparator, and a
// version with a pre-release only when some comparator names its MAJOR.MINOR.PATCH with a
// pre-release too. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/expected.hpp"

namespace kiv::registry::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // identifiers; empty: none
  std::vector<std::string> build;  // identifiers; empty: none

  // M.m.p[-pre][+build]
  std::string to_string() const;
};

// Pre-release precedence: none above any; identifiers compared in turn (numeric ones by value and
// below alphanumeric ones, which compare by bytes); a shorter list that is a prefix is lower.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b);

enum class Op : std::uint8_t { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };

struct Comparator {
  Op op = Op::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
};

struct Requirement {
  std::vector<Comparator> comparators;  // empty: any version without a pre-release
};

// The value, or the parser's message.
base::Expected<Version, std::string> parse_version(std::string_view text);
base::Expected<Requirement, std::string> parse_requirement(std::string_view text);

bool satisfies(const Requirement& requirement, const Version& version);

}  // namespace kiv::registry::semver
