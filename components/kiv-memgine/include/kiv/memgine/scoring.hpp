// Lexical scoring of one candidate: the share of query words found in its text, and how well its
// paths match path patterns. The graph-wide ranking is `Memgine::score_facts_for_query`.
// Pure functions in 32-bit floating point; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kiv::memgine {

// The share, in [0, 1], of the distinct words of the lower-cased query (split at white space and
// ASCII punctuation) found in the lower-cased text "a b": as a substring, by stem, or through a
// topic synonym that is a word of the text or shares a word's stem. 0 for a query of no words.
float text_relevance_score(std::string_view query, std::string_view a, std::string_view b);

// The best pair score of every path against every pattern: 1.0 for an equal path or one under a
// "**" prefix, 0.8 for a path ending in what follows a leading "*", 0.6 when one contains the
// other, else 0. Byte comparison, case-sensitive. 0 when either list is empty.
float scope_match_score(std::span<const std::string> paths, std::span<const std::string> patterns);

}  // namespace kiv::memgine
