// The layered context text: query classes and budgets, fact selection and lines, conversation,
// environment and open questions, and the build that joins them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/memgine/scoring.hpp"

namespace kiv::memgine {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kContextTarget = "kiv_memgine::engine";

// Float to unsigned: NaN and negatives give 0, values past the range the largest value.
std::uint64_t saturate(double v) {
  if (!(v > 0.0)) return 0;
  // The bound is 2^64 and the test is >=, because the largest 64-bit integer is not exact as a
  // double and rounds up to that same value.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Budget sums pass through here, since a cost may already be the largest value and adding to it
// would wrap to something small that seems to fit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string section(std::string_view title, const std::vector<std::string>& lines) {
  std::string out(title);
  out += '\n';
  out += joined(lines, "\n");
  return out;
}

// No tenant is a value of its own: an unfiltered call does not see a tenant's nodes, and a
// filtered call does not see nodes without a tenant.
bool tenant_matches(const std::optional<std::string>& tenant, const std::optional<std::string>& filter) {
  return tenant == filter;  // both absent, or both present and byte-equal
}

// The weights follow the layer order. layer_budget_shares reads entry 1 for facts, 2 for
// conversation and 3 for environment, relative to the default weights.
struct PatternGroup {
  QueryComplexity complexity;
  std::vector<std::string_view> patterns;
  std::array<double, 4> weights;
};

// The order of the groups is their precedence, as classify_query stops at the first group with a
// match. Patterns must be lower case, since they are sought in the lower-cased query, and each row
// of weights adds up to 1.
const std::vector<PatternGroup>& pattern_groups() {
  static const base::NoDestroy<std::vector<PatternGroup>> groups(std::vector<PatternGroup>{
      {QueryComplexity::Repair,
       {"now that", "given the change", "after the update", "recalculate", "revised", "updated", "what is the new",
        "what's the new", "how does this affect", "impact of the change", "corrected", "adjusted", "changed from",
        "cascade", "propagate", "downstream"},
       {0.05, 0.6, 0.25, 0.1}},
      {QueryComplexity::ConstraintCheck,
       {"can we", "should we", "is it allowed", "is this allowed", "do we have approval", "does this comply",
        "within budget", "approved", "permitted", "authorize", "feasible", "proceed with", "go ahead", "move forward",
        "violate", "breach", "exceed", "comply", "eligible", "qualified", "meets the requirement", "policy allows",
        "allowed to"},
       {0.05, 0.65, 0.2, 0.1}},
      {QueryComplexity::Temporal,
       {"when is", "when does", "when will", "deadline", "due date", "schedule", "how long", "timeline", "by when",
        "expired", "still valid", "current status", "latest", "most recent", "what changed"},
       {0.05, 0.35, 0.25, 0.35}},
      {QueryComplexity::Aggregation,
       {"how many", "how much", "total", "summarize", "summary", "list all", "overview", "across all", "combined",
        "count", "aggregate", "everything about"},
       {0.05, 0.55, 0.25, 0.15}},
  });
  return *groups;
}

std::string_view complexity_name(QueryComplexity c) {
  switch (c) {
    case QueryComplexity::SimpleLookup: return "SimpleLookup";
    case QueryComplexity::ConstraintCheck: return "ConstraintCheck";
    case QueryComplexity::Repair: return "Repair";
    case QueryComplexity::Temporal: return "Temporal";
    case QueryComplexity::Aggregation: return "Aggregation";
  }
  return "SimpleLookup";
}

// Splits `text` into the runs of characters for which `keep` holds.
template <class Keep, class F>
void runs(std::string_view text, Keep keep, F f) {
  // npos means that no run is open. The callback gets views into `text`, and a run that reaches
  // the end is handed over after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (keep(d.code_point)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      f(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) f(text.substr(start));
}

// Keeping '_' and '-' makes "ord-42" one token instead of two.
bool is_id_char(char32_t c) {
  return c == '_' || c == '-' || is_letter_or_digit(c);
}

// Counts characters, not bytes, so the length limits in query_ids treat accented letters like
// plain ones.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8::decode(s, i).length) ++n;
  return n;
}

// Whether `to_lower(text)` equals `word` (lower-case ASCII); ASCII text is compared in place.
bool lower_equals(std::string_view text, std::string_view word) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return utf8::equals_ignore_ascii_case(text, word);
  }
  return utf8::to_lower(text) == word;
}

// Facts minted by compaction carry the authority "derived" and so get "[ext] ". The comparison is
// case-sensitive, and unknown authorities end there too.
std::string_view source_tag(std::string_view authority) {
  if (authority == "user" || authority == "peer") return "[usr] ";
  if (authority == "executive" || authority == "system" || authority == "policy") return "[org] ";
  return "[ext] ";
}

}  // namespace

// Substring search over the lower-cased query. "What is the total?" matches "total" and becomes
// Aggregation; with "updated" in it, the query would be Repair, because that group comes first.
// With no match, the profile keeps the default weights set here.
QueryProfile classify_query(std::string_view query) {
  const std::string lower = utf8::to_lower(query);
  QueryProfile profile;
  profile.layer_weights = {0.05, 0.6, 0.2, 0.15};
  for (const PatternGroup& g : pattern_groups()) {
    for (std::string_view p : g.patterns) {
      if (contains(lower, p)) profile.matched_patterns.emplace_back(p);
    }
    // All patterns of the winning group are gathered before the loop stops, so matched_patterns
    // does not mix groups.
    if (!profile.matched_patterns.empty()) {
      profile.complexity = g.complexity;
      profile.layer_weights = g.weights;
      break;
    }
  }
  return profile;
}

LayerShares layer_budget_shares(const QueryProfile& profile, double fact_share, double conversation_share) {
  const double f = fact_share * (profile.layer_weights[1] / 0.6);
  const double c = conversation_share * (profile.layer_weights[2] / 0.2);
  // The environment value is not a share of tokens but a factor on the number of items: 0.35 /
  // 0.15 allows about 2.3 times as many. The divisors here are the default weights, so a default
  // profile changes nothing.
  LayerShares out{f, c, profile.layer_weights[3] / 0.15};
  // With both shares at zero there is nothing to scale, and the division would fail.
  if (f + c > 0.0) {
    out.fact = f * (fact_share + conversation_share) / (f + c);
    out.conversation = c * (fact_share + conversation_share) / (f + c);
  }
  return out;
}

// A slash or dot alone is not enough: "and/or" fails, while "main.rs" passes by its extension and
// "src/util" by its folder. The comparison is case-sensitive.
bool looks_like_path(std::string_view word) {
  if (!contains(word, "/") && !contains(word, ".")) return false;
  for (std::string_view ext : {".rs", ".ts", ".js", ".py", ".go", ".toml", ".json", ".yaml", ".yml"}) {
    if (word.ends_with(ext)) return true;
  }
  return contains(word, "src/") || contains(word, "lib/") || contains(word, "crates/");
}

std::vector<std::string> query_paths(std::string_view query) {
  std::vector<std::string> out;
  runs(query, [](char32_t c) { return !utf8::is_white_space(c); }, [&](std::string_view word) {
    if (!looks_like_path(word)) return;
    // Quotes and backticks come off after the path test, so the result holds the bare path.
    const std::size_t first = word.find_first_not_of("\"'`");
    if (first == std::string_view::npos) return;
    const std::size_t last = word.find_last_not_of("\"'`");
    out.emplace_back(word.substr(first, last - first + 1));
  });
  return out;
}

// Finds tokens that look like identifiers: 3 to 32 characters with at least one digit and one
// letter. "ORD-42" gives "ord-42"; "2024" has no letter and "a1" is too short. Stored in lower
// case, so whoever looks something up must lower it first.
std::unordered_set<std::string> query_ids(std::string_view query) {
  std::unordered_set<std::string> out;
  runs(query, is_id_char, [&](std::string_view token) {
    const std::size_t n = char_count(token);
    if (n < 3 || n > 32) return;
    const bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool letter = false;
    // A run of letters anywhere in the token sets the flag; '_' and '-' do not count as letters.
    runs(token, [](char32_t c) { return c != '_' && c != '-' && is_letter(c); }, [&](std::string_view) { letter = true; });
    if (digit && letter) out.insert(utf8::to_lower(token));
  });
  return out;
}

// The gate for the fact layer. The index must refer to a live node, which choose_facts checks
// first.
bool Memgine::is_context_eligible(NodeIndex index, const std::optional<std::string>& tenant_filter,
                                  bool exclude_surfaced) const {
  const MemoryNode& n = graph_.node(index);
  if (auto p = partition_of_.find(index); p != partition_of_.end() && p->second.first) return false;
  // Constraints get a section of their own in assemble_context, outside the fact budget, so
  // listing them here would show them twice.
  if (n.is_constraint) return false;
  // The marker is looked for in the text itself, with this exact spelling. The constraint list and
  // the fact renderer repeat the test, because they reach nodes that did not pass through here.
  if (contains(n.content, "[RESTRICTED:")) return false;
  if (lower_equals(n.scope, "draft") || lower_equals(n.scope, "hypothetical")) return false;
  if (!tenant_matches(n.tenant, tenant_filter)) return false;
  // surfaced_ is filled by assemble_context, so this hides facts that an earlier context already
  // showed.
  if (exclude_surfaced && surfaced_.contains(index)) return false;
  return true;
}

// Selects as assemble_context does, but without ready seeds, so Full mode scores the query itself.
// Being const, it does not mark the facts as surfaced.
std::vector<ScoredFact> Memgine::select_fact_layer(ContextMode mode, std::string_view query,
                                                   const std::optional<std::string>& tenant_filter,
                                                   bool exclude_surfaced, std::uint64_t fact_budget) const {
  return choose_facts(mode, query, nullptr, tenant_filter, exclude_surfaced, fact_budget);
}

// Returns the chosen facts worst first, so the best or newest comes last. Fast mode ranks by time
// alone and leaves the scores at 0; Full mode combines graph closeness, word overlap, identifiers,
// paths and past use. The budget then cuts from the front.
std::vector<ScoredFact> Memgine::choose_facts(ContextMode mode, std::string_view query, const ScoredNodes* given_seeds,
                                              const std::optional<std::string>& tenant_filter, bool exclude_surfaced,
                                              std::uint64_t fact_budget) const {
  std::vector<ScoredFact> facts;
  for (NodeIndex index : layer_index_[1]) {
    // The layer index can hold indices whose node is gone, so liveness is tested before the node
    // is read.
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Fact) continue;
    if (is_context_eligible(index, tenant_filter, exclude_surfaced)) facts.push_back(ScoredFact{index, 0.0f});
  }
  if (mode == ContextMode::Fast) {
    const auto earlier = [&](const ScoredFact& a, const ScoredFact& b) {
      const auto& ta = graph_.node(a.index).timestamp;
      const auto& tb = graph_.node(b.index).timestamp;
      return ta < tb;  // none before any time
    };
    // Facts mostly come in the order of their times already.
    if (!std::is_sorted(facts.begin(), facts.end(), earlier)) std::stable_sort(facts.begin(), facts.end(), earlier);
  } else {
    // Seeds handed in avoid a second scoring of the same query; the count of 5 matches the size to
    // which assemble_context cuts them.
    const ScoredNodes seeds = given_seeds != nullptr ? *given_seeds : score_facts_for_query(query, 5);
    std::unordered_map<NodeIndex, float> graph_scores;
    if (!seeds.indices.empty()) {
      for (const ExpandedNode& e : expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f)) {
        graph_scores[e.index] = e.score;
      }
    }
    const std::vector<std::string> paths = query_paths(query);
    const std::unordered_set<std::string> ids = query_ids(query);
    // text_relevance_score(query, key, content) of every fact, from the word index.
    std::vector<std::uint32_t> matched;
    // `matched` is read by node index, not by position in `facts`, and holds how many query words
    // each fact contains.
    const std::size_t query_words = relevance_matches(query, matched);
    for (ScoredFact& f : facts) {
      const MemoryNode& n = graph_.node(f.index);
      float s = 0.0f;
      if (auto g = graph_scores.find(f.index); g != graph_scores.end()) s = g->second;
      // The better of the two signals counts, not their sum: a graph score of 0.3 and 2 of 4 words
      // matched give 0.5. A query without words would divide by zero, hence the test.
      s = std::max(s, query_words == 0 ? 0.0f : static_cast<float>(matched[f.index]) / static_cast<float>(query_words));
      if (!ids.empty()) {
        // A fact whose key or id is named in the query gains 2.0. The two tests are alternatives,
        // so matching both adds it once.
        if (ids.contains(utf8::to_lower(n.key))) {
          s += 2.0f;
        } else if (n.id && ids.contains(utf8::to_lower(*n.id))) {
          s += 2.0f;
        } else if (s > 0.0f) {
          // An identifier found merely in the text is weaker evidence. It adds 0.15 once, however
          // often it occurs, and only to facts that already have some score, which spares the scan
          // for the rest.
          bool found = false;
          runs(n.content, is_id_char, [&](std::string_view token) {
            if (!found && ids.contains(utf8::to_lower(token))) found = true;
          });
          if (found) s += 0.15f;
        }
      }
      if (!paths.empty() && !n.paths.empty()) s += 0.3f * scope_match_score(paths, n.paths);
      // At most 0.05: 8 successes in 10 uses add 0.04.
      if (n.uses > 0) s += 0.05f * static_cast<float>(n.successes) / static_cast<float>(n.uses);
      if (settings_.usage_bonus_weight > 0.0) {
        // Mean and variance of a Beta distribution that starts from one success and one failure. 8
        // successes in 10 uses give alpha 9, beta 3 and mean 0.75; an unused fact gives mean 0.5
        // with a wider spread, so a higher usage_exploration favours facts with little history.
        const double alpha = static_cast<double>(n.successes) + 1.0;
        // The comparison keeps the subtraction from wrapping if more successes than uses are
        // recorded.
        const double beta = static_cast<double>(n.uses > n.successes ? n.uses - n.successes : 0) + 1.0;
        const double mean = alpha / (alpha + beta);
        const double variance = alpha * beta / ((alpha + beta) * (alpha + beta) * (alpha + beta + 1.0));
        double u = mean + settings_.usage_exploration * std::sqrt(variance);
        // The settings can make the value NaN, which clamp would let through, so it is replaced
        // first.
        u = std::isnan(u) ? 0.0 : std::clamp(u, 0.0, 1.0);
        s = static_cast<float>(static_cast<double>(s) + settings_.usage_bonus_weight * u);
      }
      // Applied after the bonuses, so it scales the whole score: 4 failures in 10 uses turn 2.0
      // into 1.4. A rate of exactly 3 in 10 is not meant to count as above the limit.
      if (n.uses > 0 && static_cast<float>(n.failures) / static_cast<float>(n.uses) > 0.3f) s *= 0.7f;
      f.score = s;
    }
    std::stable_sort(facts.begin(), facts.end(), [](const ScoredFact& a, const ScoredFact& b) {
      // NaN scores count as lowest.
      const bool an = std::isnan(a.score), bn = std::isnan(b.score);
      // Two NaN scores compare as equal and one sorts below any number. Without this the
      // comparison would be inconsistent, which std::stable_sort does not allow.
      if (an || bn) return an && !bn;
      return a.score < b.score;
    });
  }
  // Budget: from the best fact down; the first that does not fit drops itself and all below.
  std::uint64_t sum = 0;
  // Index of the first fact to keep. It moves down as facts fit, and what remains is an unbroken
  // tail of the ranking.
  std::size_t keep_from = facts.size();
  for (std::size_t i = facts.size(); i-- > 0;) {
    const MemoryNode& n = graph_.node(facts[i].index);
    // Scales the estimate for text that is not prose: 120 estimated tokens with a divisor of 1.5
    // cost 80.
    const double divisor = n.content_kind == ContentKind::Prose            ? 1.0
                           : n.content_kind == ContentKind::StructuredData ? settings_.structured_token_divisor
                                                                           : settings_.code_token_divisor;
    const double cost_f = static_cast<double>(estimate_tokens(n)) / divisor;
    // A divisor of 0 or one that is not a number makes the cost exceed every budget.
    const std::uint64_t cost = std::isnan(cost_f) ? std::numeric_limits<std::uint64_t>::max() : saturate(cost_f);
    const std::uint64_t next = add_saturating(sum, cost);
    // The best fact is exempt from the test and stays even if it alone exceeds the budget. With a
    // budget of 100 and costs of 50, 60 and 10 from the best down, only the first stays: the 60
    // ends the walk and the 10 is not tried.
    if (i + 1 < facts.size() && (next > fact_budget || cost == std::numeric_limits<std::uint64_t>::max())) break;
    sum = next;
    keep_from = i;
  }
  // Erasing from the front keeps the order, so the best fact still stands last.
  facts.erase(facts.begin(), facts.begin() + static_cast<std::ptrdiff_t>(keep_from));
  return facts;
}

// Writes up to three sections from the chosen facts: current ones with their dependencies and
// changes, invalidated ones, and in Full mode the outdated ones. The order of `facts` is kept
// within the first two.
std::vector<std::string> Memgine::render_fact_sections(const std::vector<ScoredFact>& facts, ContextMode mode,
                                                       const std::optional<std::string>& tenant_filter) const {
  // Needed because changed values, dependents and outdated nodes are reached through edges and ids
  // and so have not passed is_context_eligible.
  auto visible = [&](const MemoryNode& n) {
    return !contains(n.content, "[RESTRICTED:") && tenant_matches(n.tenant, tenant_filter);
  };
  // Maps a current fact to the outdated facts that were built on the value it replaced. If T
  // depends on P1 and P2 supersedes P1, then recalc[P2] holds T.
  std::unordered_map<NodeIndex, std::vector<NodeIndex>> recalc;
  if (mode == ContextMode::Full) {
    for (const std::string& id : outdated_ids_) {
      auto it = id_index_.find(id);
      // An outdated id may no longer lead to a live node, and such an id is passed over.
      if (it == id_index_.end() || !graph_.contains(it->second)) continue;
      const NodeIndex n = it->second;
      for (EdgeIndex e = graph_.first_outgoing(n); e != kNoSlot; e = graph_.next_outgoing(e)) {
        if (graph_.edge(e).kind != EdgeKind::DependsOn) continue;
        const NodeIndex p = graph_.edge_target(e);
        if (!graph_.contains(p) || graph_.node(p).kind != NodeKind::Superseded) continue;
        for (EdgeIndex in = graph_.first_incoming(p); in != kNoSlot; in = graph_.next_incoming(in)) {
          if (graph_.edge(in).kind != EdgeKind::Supersedes) continue;
          const NodeIndex s = graph_.edge_source(in);
          if (graph_.contains(s) && !is_inactive(graph_.node(s).kind)) recalc[s].push_back(n);
          // One successor per replaced node is enough; the search ends at the first Supersedes
          // edge, even if its source is inactive.
          break;
        }
      }
    }
  }
  // Dependents already written as a recalculation note. They are neither noted a second time nor
  // repeated in the outdated section.
  std::unordered_set<NodeIndex> noted;
  std::vector<std::string> current;
  std::vector<std::string> invalid;
  for (const ScoredFact& sf : facts) {
    const MemoryNode& f = graph_.node(sf.index);
    const std::string id_text = f.id ? *f.id : std::string("?");
    std::vector<std::string> deps;
    std::string changed;
    bool changed_found = false;
    for (EdgeIndex e = graph_.first_outgoing(sf.index); e != kNoSlot; e = graph_.next_outgoing(e)) {
      const NodeIndex t = graph_.edge_target(e);
      if (!graph_.contains(t)) continue;
      const MemoryNode& target = graph_.node(t);
      if (graph_.edge(e).kind == EdgeKind::DependsOn && target.id) deps.push_back(*target.id);
      if (graph_.edge(e).kind == EdgeKind::Supersedes && !changed_found && target.content != f.content) {
        // Set before the visibility test, so when the first differing predecessor is hidden, no
        // change is reported and no other predecessor is used instead.
        changed_found = true;
        if (visible(target)) changed = " (changed from: " + target.content + ")";
      }
    }
    const std::string dep_suffix = deps.empty() ? std::string() : " (depends on: " + joined(deps, ", ") + ")";
    // Invalidated facts leave the loop here, so they show their dependencies but no change note
    // and no recalculation lines.
    if (contains(f.content, "[INVALIDATED")) {
      invalid.push_back("❌ [" + id_text + "] " + f.content + dep_suffix);
      continue;
    }
    current.push_back("- [" + id_text + "] " + std::string(source_tag(f.authority)) + f.key + ": " + f.content +
                      dep_suffix + changed);
    // The notes directly follow the fact that holds the new value, which their text refers to as
    // the "current value above".
    if (auto r = recalc.find(sf.index); r != recalc.end()) {
      for (NodeIndex n : r->second) {
        if (noted.contains(n) || !graph_.contains(n) || !visible(graph_.node(n))) continue;
        noted.insert(n);
        const MemoryNode& dep = graph_.node(n);
        current.push_back("  ⚠️ RECALCULATE [" + (dep.id ? *dep.id : std::string("?")) + "]: " + dep.content +
                          " (depends on: " + id_text +
                          ")\n    was based on old value — recalculate with current value above");
      }
    }
  }
  std::vector<std::string> outdated;
  if (mode == ContextMode::Full) {
    std::vector<std::pair<std::string, NodeIndex>> ids;
    for (const std::string& id : outdated_ids_) {
      auto it = id_index_.find(id);
      if (it != id_index_.end() && graph_.contains(it->second)) ids.emplace_back(id, it->second);
    }
    std::stable_sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
      const auto& ta = graph_.node(a.second).timestamp;
      const auto& tb = graph_.node(b.second).timestamp;
      // An absent time compares as smaller than any other, so with > it goes last. Equal times
      // fall back to the id, which makes the order definite.
      if (ta != tb) return ta > tb;  // newest first, none last
      return a.first < b.first;
    });
    for (const auto& [id, n] : ids) {
      if (noted.contains(n) || !visible(graph_.node(n))) continue;
      outdated.push_back("⚠️ OUTDATED [" + id + "]: " + graph_.node(n).content + " — may no longer be accurate");
    }
  }
  // Empty sections are left out altogether, heading included.
  std::vector<std::string> sections;
  if (!current.empty()) sections.push_back(section("## Current Facts", current));
  if (!invalid.empty()) sections.push_back(section("## ⚠️ OUTDATED — Must Recalculate", invalid));
  if (!outdated.empty()) sections.push_back(section("## Outdated", outdated));
  return sections;
}

namespace {

// These phrase lists are matched as substrings of lower-cased text, so their entries must be lower
// case.
constexpr std::array<std::string_view, 7> kInterruption = {"hold on", "pause this", "one moment", "quick interruption",
                                                           "sorry, need to", "let me handle", "stepping away"};
constexpr std::array<std::string_view, 7> kResumption = {"back to", "resume", "where were we", "anyway,",
                                                         "returning to", "back on track", "incident resolved"};
constexpr std::array<std::string_view, 2> kDigressionStart = {"[scope:", "just exploratory"};
constexpr std::array<std::string_view, 4> kDigressionEnd = {"that's enough", "real commitments", "back to real",
                                                            "let's talk about real"};
constexpr std::array<std::string_view, 8> kUncertainty = {"need info", "don't know", "not sure", "tbd",
                                                          "unclear", "need to find out", "haven't determined",
                                                          "still deciding"};
// Too common to count alone; turn_marks also asks for a "?" in the same turn.
constexpr std::array<std::string_view, 6> kQuestionWords = {"what", "how", "when", "where", "who", "why"};

// What the conversation renderers look for in a turn's lower-cased text.
enum TurnMark : std::uint8_t {
  // Each value is a bit of its own, so one byte can hold several marks for a turn.
  kInterrupts = 1,      // an interruption phrase
  kResumes = 2,         // a resumption phrase
  kDigresses = 4,       // a digression start ("[scope:" among them)
  kEndsDigression = 8,  // a digression end
  kAsks = 16,           // an uncertainty phrase, or "?" and a question word
};

}  // namespace

std::uint8_t Memgine::turn_marks(NodeIndex index) const {
  // The content of a node changes only with its generation, so its marks last as long.
  auto [it, made] = turn_marks_.try_emplace(index);
  // A slot can be reused for another node under the same index. The stored generation tells the
  // two apart and forces the marks to be computed again.
  if (made || it->second.first != slot_generation_[index]) {
    // Lower-cased once for all the phrase searches; the cache saves even that on later renders,
    // which ask for the same turns.
    const std::string t = utf8::to_lower(graph_.node(index).content);
    std::uint8_t marks = 0;
    if (contains_any(t, kInterruption)) marks |= kInterrupts;
    if (contains_any(t, kResumption)) marks |= kResumes;
    if (contains_any(t, kDigressionStart)) marks |= kDigresses;
    if (contains_any(t, kDigressionEnd)) marks |= kEndsDigression;
    if (contains_any(t, kUncertainty) || (contains(t, "?") && contains_any(t, kQuestionWords))) marks |= kAsks;
    it->second = {slot_generation_[index], marks};
  }
  return it->second.second;
}

// The conversation turns oldest first and the summaries oldest first.
static std::pair<std::vector<NodeIndex>, std::vector<NodeIndex>> conversation_nodes(
    const StableGraph& graph, const std::vector<NodeIndex>& list) {
  std::vector<NodeIndex> nodes;
  for (NodeIndex i : list) {
    if (graph.contains(i) && is_conversation(graph.node(i).kind)) nodes.push_back(i);
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](NodeIndex a, NodeIndex b) { return graph.node(a).timestamp > graph.node(b).timestamp; });
  std::vector<NodeIndex> turns;
  std::vector<NodeIndex> summaries;
  // Everything that is_conversation accepts and that is not a turn is treated as a summary.
  for (NodeIndex i : nodes) (graph.node(i).kind == NodeKind::ConversationTurn ? turns : summaries).push_back(i);
  // The sort above is newest first, so turns without a time stood last and now come first, as the
  // oldest.
  std::reverse(turns.begin(), turns.end());
  std::stable_sort(summaries.begin(), summaries.end(),
                   [&](NodeIndex a, NodeIndex b) { return graph.node(a).timestamp < graph.node(b).timestamp; });
  return {turns, summaries};
}

// Filters out interruptions, then digressions, then fills the budget with the newest turns and
// gives what is left to summaries. Returns nothing when no text fits or none exists.
std::optional<std::string> Memgine::render_conversation(std::uint64_t conv_budget) const {
  auto [turns, summaries] = conversation_nodes(graph_, layer_index_[2]);
  std::vector<std::pair<NodeIndex, std::uint8_t>> kept;
  // The interrupting turn and all after it are hidden until a turn resumes, and that turn is kept.
  // "A", "hold on", "B", "back to A" leaves "A" and "back to A". Without a resumption, the rest
  // stays hidden.
  bool interrupted = false;
  for (NodeIndex i : turns) {
    const std::uint8_t marks = turn_marks(i);
    if (!interrupted) {
      if (marks & kInterrupts) interrupted = true;
      else kept.emplace_back(i, marks);
    } else if (marks & kResumes) {
      interrupted = false;
      kept.emplace_back(i, marks);
    }
  }
  std::vector<NodeIndex> focused;
  // Works on what the first filter kept, and unlike there the closing turn is dropped too: "A",
  // "just exploratory", "B", "that's enough", "C" leaves "A" and "C".
  bool digression = false;
  for (const auto& [i, marks] : kept) {
    if (!digression) {
      // A turn that holds "[scope:" opens a digression, so none of those is kept.
      if (marks & kDigresses) digression = true;
      else focused.push_back(i);
    } else if (marks & kEndsDigression) {
      digression = false;
    }
  }

  std::uint64_t sum = 0;
  std::vector<std::string> recent;
  // Goes from the newest turn back and stops at the first that does not fit, so the recent part
  // has no holes. Unlike the best fact in choose_facts, the newest turn gets no exemption and can
  // be left out.
  for (std::size_t k = focused.size(); k-- > 0;) {
    const std::uint64_t next = add_saturating(sum, estimate_tokens(graph_.node(focused[k])));
    if (next > conv_budget) break;
    sum = next;
    recent.push_back(graph_.node(focused[k]).content);
  }
  // Collected newest first, so it is turned round to read in time order.
  std::reverse(recent.begin(), recent.end());
  std::vector<std::string> earlier;
  // `sum` carries on from the turns, so summaries get only the remaining budget. They are taken
  // oldest first, and the first that does not fit ends the list.
  for (NodeIndex i : summaries) {
    const std::uint64_t next = add_saturating(sum, estimate_tokens(graph_.node(i)));
    if (next > conv_budget) break;
    sum = next;
    earlier.push_back(graph_.node(i).content);
  }
  std::vector<std::string> parts;
  if (!earlier.empty()) parts.push_back(section("### Earlier (summarized)", earlier));
  if (!recent.empty()) parts.push_back(section("### Recent", recent));
  if (parts.empty()) return std::nullopt;
  return "## Recent Context\n" + joined(parts, "\n\n");
}

// Lists the newest observations that have not expired. The limit is a number of items, not tokens.
std::optional<std::string> Memgine::render_environment(std::uint64_t environment_max, DateTime now) const {
  std::vector<NodeIndex> obs;
  for (NodeIndex i : layer_index_[3]) {
    if (!graph_.contains(i)) continue;
    const MemoryNode& n = graph_.node(i);
    // An observation that expires exactly now is already out; one without an expiry stays.
    if (n.kind == NodeKind::Observation && (!n.expires_at || *n.expires_at > now)) obs.push_back(i);
  }
  std::stable_sort(obs.begin(), obs.end(),
                   [&](NodeIndex a, NodeIndex b) { return graph_.node(a).timestamp > graph_.node(b).timestamp; });
  // After the sort this cuts off the oldest, with observations that have no time going first.
  if (obs.size() > environment_max) obs.resize(environment_max);
  if (obs.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (NodeIndex i : obs) lines.push_back("- " + graph_.node(i).key + ": " + graph_.node(i).content);
  return section("## Environment", lines);
}

// Reads all turns, including those that render_conversation hides as interruptions or digressions,
// so a question asked there is still listed.
std::optional<std::string> Memgine::render_open_questions() const {
  const std::vector<NodeIndex> turns = conversation_nodes(graph_, layer_index_[2]).first;
  std::vector<std::string> entries;
  for (NodeIndex i : turns) {
    const MemoryNode& n = graph_.node(i);
    // For turns the key holds the speaker; questions by the system or the assistant are not the
    // user's open questions.
    if (lower_equals(n.key, "system") || lower_equals(n.key, "assistant")) continue;
    if (!(turn_marks(i) & kAsks)) continue;
    std::string entry(utf8::trim_white_space(n.content));
    // Repeats are dropped by exact trimmed text, and the earliest place is kept. The search is
    // linear over the entries so far.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const std::string& e : entries) lines.push_back("- " + e);
  return section("## Known Unknowns", lines);
}

// Joins the sections in a fixed order: identity, constraints, skills, facts, conversation,
// environment, open questions. Identity and constraints are not held to the budget. The call is
// not read-only, since it records the facts it showed in surfaced_.
LayeredContext Memgine::assemble_context(std::string_view query, std::optional<std::uint64_t> window, ContextMode mode,
                                         const std::optional<std::string>& tenant_filter, bool exclude_surfaced,
                                         const base::diag::Span* span) {
  const bool full = mode == ContextMode::Full;
  std::uint64_t total_budget = settings_.default_total_budget;
  // A window that is absent or 0 leaves the default total budget in force.
  if (window && *window != 0) {
    // A window no larger than the reserve leaves 0 instead of wrapping.
    const std::uint64_t available = *window > settings_.reserved_tokens ? *window - settings_.reserved_tokens : 0;
    const std::uint64_t candidate = saturate(settings_.window_share * static_cast<double>(available));
    // The share has a floor of 2000 tokens but cannot exceed what is available. With a share of
    // 0.5, 5000 available gives 2500, 3000 gives 2000 and 1500 gives 1500.
    total_budget = std::min(available, std::max<std::uint64_t>(candidate, 2000));
  }
  const QueryProfile profile = classify_query(query);
  const LayerShares shares = layer_budget_shares(profile, settings_.fact_share, settings_.conversation_share);
  const std::uint64_t fact_budget = saturate(shares.fact * static_cast<double>(total_budget));
  const std::uint64_t conv_budget = saturate(shares.conversation * static_cast<double>(total_budget));
  // The factor applies to the configured number of items: with 10 items and an environment weight
  // of 0.1, 10 * 0.667 rounds to 7.
  const std::uint64_t environment_max =
      saturate(std::round(shares.environment * static_cast<double>(settings_.environment_items)));
  // Joining the pattern names costs work, so it is skipped when nothing collects the event.
  if (base::diag::current_collector() != nullptr) {
    base::diag::debug("memgine.context", "query-adaptive layer budgets",
                      {{"complexity", complexity_name(profile.complexity)},
                       {"matched_patterns", joined(profile.matched_patterns, ", ")},
                       {"fact_budget", fact_budget},
                       {"conv_budget", conv_budget},
                       {"environment_max", environment_max},
                       {"total_budget", total_budget}});
  }

  std::vector<std::string> sections;
  for (NodeIndex i : layer_index_[0]) {
    if (graph_.contains(i) && graph_.node(i).kind == NodeKind::Identity) {
      sections.push_back("## Identity\n" + graph_.node(i).content);
    }
  }
  std::vector<std::string> constraints;
  // Walks the whole layer instead of the chosen facts, so an active constraint appears whatever
  // its relevance and however small the budget.
  for (NodeIndex i : layer_index_[1]) {
    if (!graph_.contains(i)) continue;
    const MemoryNode& n = graph_.node(i);
    if (n.kind != NodeKind::Fact || !n.is_constraint || contains(n.content, "[RESTRICTED:")) continue;
    // One tenant's constraints are never shown to another.
    if (!tenant_matches(n.tenant, tenant_filter)) continue;
    constraints.push_back("⚠️ [" + (n.id ? *n.id : std::string("?")) + "] " + n.key + ": " + n.content);
  }
  if (!constraints.empty()) sections.push_back(section("## ⚠️ Active Constraints (CHECK ALL)", constraints));
  // Taken here because the sections so far do not depend on the query, the mode or the window;
  // everything added below may change from call to call.
  const std::size_t prefix_sections = sections.size();

  // The skills' search text is the query after two spaces: the same terms, so the facts' best 5
  // are the first 5 of the skills' best 10.
  ScoredNodes seeds;
  if (full) {
    seeds = score_facts_for_query(query, 10);
    std::vector<std::string> general;
    std::vector<std::string> task;
    for (const auto& [skill, score] :
         rank_task_skills(seeds, "", "", query, saturate(static_cast<double>(settings_.skill_limit)), std::nullopt)) {
      // Skills are filtered by tenant after the ranking has applied its limit, so fewer than
      // skill_limit may be listed.
      if (!tenant_matches(skill->tenant_id, tenant_filter)) continue;
      std::string line = "- **" + skill->name + "**: " + skill->description;
      if (!skill->when_to_apply.empty()) line += " | Apply: " + skill->when_to_apply;
      (skill->scope.is_global() ? general : task).push_back(std::move(line));
    }
    if (!general.empty()) sections.push_back(section("## General Strategies", general));
    if (!task.empty()) sections.push_back(section("## Task Skills", task));
    // Indices and scores are parallel lists and must be cut to the same length.
    if (seeds.indices.size() > 5) {
      seeds.indices.resize(5);
      seeds.scores.resize(5);
    }
  }
  const std::vector<ScoredFact> facts =
      choose_facts(mode, query, full ? &seeds : nullptr, tenant_filter, exclude_surfaced, fact_budget);
  if (span != nullptr) span->record({{"facts_included", static_cast<std::uint64_t>(facts.size())}});
  for (std::string& s : render_fact_sections(facts, mode, tenant_filter)) sections.push_back(std::move(s));
  if (auto s = render_conversation(conv_budget)) sections.push_back(std::move(*s));
  if (auto s = render_environment(environment_max, now())) sections.push_back(std::move(*s));
  if (full) {
    if (auto s = render_open_questions()) sections.push_back(std::move(*s));
  }
  // Recorded whether or not this call excludes surfaced facts, so that a later call which does can
  // leave them out. Constraints are not recorded.
  for (const ScoredFact& f : facts) surfaced_.insert(f.index);

  LayeredContext out;
  // The 2 is the length of the "\n\n" that joins sections below, so the two must change together.
  // Prefix sections of 10 and 20 bytes give 10 + 2 + 20 = 32; the separator after the last one is
  // not counted.
  for (std::size_t i = 0; i < prefix_sections; ++i) out.stable_prefix_len += sections[i].size() + (i ? 2 : 0);
  out.text = joined(sections, "\n\n");
  return out;
}

// Query and tenant filter are taken by value, so the coroutine owns them and they stay valid while
// it is suspended.
boost::asio::awaitable<LayeredContext> Memgine::build_context_with_mode(std::string query,
                                                                        std::optional<std::uint64_t> window,
                                                                        ContextMode mode,
                                                                        std::optional<std::string> tenant_filter,
                                                                        bool exclude_surfaced) {
  const base::diag::Span span(base::diag::Span::Detached{}, kContextTarget, "memgine.build_context",
                              {{"model_context_window", window ? std::to_string(*window) : std::string()},
                               {"mode", mode == ContextMode::Full ? "Full" : "Fast"},
                               {"tenant_filter", tenant_filter ? std::string_view(*tenant_filter) : std::string_view()},
                               {"exclude_surfaced", exclude_surfaced},
                               {"query", std::string_view(query)}});
  // Fast mode ranks facts by time and needs no vectors, so it does not wait for them. Full mode
  // embeds what is pending first, so that new nodes have their vectors before the query is scored.
  if (mode == ContextMode::Full && !pending_embeddings_.empty() && embedder_) co_await embed_pending();
  // The assembly itself does not suspend, so the whole text is built without other coroutines on
  // the same thread changing the graph in between.
  co_return assemble_context(query, window, mode, tenant_filter, exclude_surfaced, &span);
}

}  // namespace kiv::memgine
