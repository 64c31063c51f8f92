// Keyword search against a plain scan that extracts every node's words afresh, on random stores
// changed between the queries: insertions into vacated slots, removals, kind changes (active and
// inactive), content replacements; prose and code, stems, topic synonyms, substrings, upper case
// and text outside ASCII. Indices and scores must be identical, bit for bit. The same for the
// relevance of the facts in a Full context's fact layer, and for a Full context against the
// sections its parts make on their own while skills and turns change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace {

using namespace fixture;

// Every active node scored from its words, extracted on each call.
ScoredNodes plain_scoring(const Memgine& m, std::string_view query, std::size_t limit) {
  // The query is split as prose whatever the nodes hold, while each node's words are extracted by
  // its own content kind.
  const TermSet query_terms = prose_terms(query);
  if (query_terms.empty() || limit == 0) return {};
  std::vector<std::string> terms(query_terms.begin(), query_terms.end());
  // Float addition depends on the order of the terms, so both sums below run in one fixed order.
  // The index has to add in the same order for the scores to agree to the last bit.
  std::sort(terms.begin(), terms.end());
  const StableGraph& g = m.graph();
  // What the scan knows of one node: the lowered text for substring matches, its keywords for
  // exact matches, and the stems of those keywords.
  struct Words {
    NodeIndex index;
    std::string text;
    TermSet keywords;
    TermSet stems;
  };
  std::vector<Words> nodes;
  for (NodeIndex i = 0; i < g.node_bound(); ++i) {
    // Inactive nodes are neither scored nor counted as holders of a term, but they still count in
    // `n` below.
    if (!g.contains(i) || is_inactive(g.node(i).kind)) continue;
    // The key is searched along with the content; the space keeps the key's last word from running
    // into the first word of the content. Lowering by UTF-8 makes "ÉCOLE" and "école" the same
    // word.
    Words w{i, base::utf8::to_lower(g.node(i).key + " " + g.node(i).content), {}, {}};
    w.keywords = extract_keywords(w.text, g.node(i).content_kind);
    for (const std::string& k : w.keywords) w.stems.insert(strip_word_suffix(k));
    nodes.push_back(std::move(w));
  }
  // The number of all nodes in the graph, inactive ones included. The floor of 1 keeps the
  // logarithm away from zero in an empty store.
  const float n = static_cast<float>(std::max<std::size_t>(g.node_count(), 1));
  std::vector<float> weights;
  for (const std::string& t : terms) {
    std::uint32_t c = 0;
    for (const Words& w : nodes) c += w.keywords.contains(t) ? 1 : 0;
    // With 20 nodes, a keyword of 4 weighs ln(20/5) = 1.386, while one of 19 gives ln(20/20) = 0
    // and is lifted to 0.1. A term that is no keyword anywhere gets 1.0 rather than a logarithm.
    // The floor keeps each weight positive.
    weights.push_back(c == 0 ? 1.0f : std::max(std::log(n / static_cast<float>(c + 1)), 0.1f));
  }
  std::vector<std::pair<float, NodeIndex>> results;
  for (const Words& w : nodes) {
    // `r` sums what the node earns and `d` what it would earn if every term matched exactly, so
    // the score lies between 0 and 1. With weights 1.0 and 0.5, an exact first term and a
    // substring second give (3 + 0.5) / (3 + 1.5) = 0.778.
    float r = 0.0f;
    float d = 0.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      d += 3.0f * weights[t];
      float factor = 0.0f;
      // The kinds of match are tried from strongest to weakest and the first that holds decides,
      // so one term never earns twice.
      if (w.keywords.contains(terms[t])) {
        factor = 3.0f;
      } else if (w.stems.contains(strip_word_suffix(terms[t]))) {
        factor = 2.0f;
      } else {
        bool synonym = false;
        for (const std::string& s : topic_synonyms(terms[t])) {
          // A synonym counts as a whole keyword or through its stem, but not as a substring.
          // Several matching synonyms earn no more than one.
          synonym = synonym || w.keywords.contains(s) || w.stems.contains(strip_word_suffix(s));
        }
        if (synonym) {
          factor = 1.5f;
        } else if (w.text.find(terms[t]) != std::string::npos) {
          // The weakest match: the query term "abc" inside the word "xabcx", for example.
          factor = 1.0f;
        }
      }
      r += factor * weights[t];
    }
    // Nodes that match no term are left out instead of being returned with a score of 0.
    if (d > 0.0f && r / d > 0.0f) results.emplace_back(r / d, w.index);
  }
  // The results were gathered in index order and the sort is stable, so equal scores stay in
  // ascending index order. The limit is applied afterwards, which makes the order of ties decide
  // who is cut.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ScoredNodes out;
  for (std::size_t i = 0; i < std::min(limit, results.size()); ++i) {
    out.indices.push_back(results[i].second);
    out.scores.push_back(results[i].first);
  }
  return out;
}

// Chosen to reach each kind of match: words with a common stem (parse, parsed, parsing), related
// words (error, failure), words inside others (ab, abc, abcd, xabcx), and upper case and non-ASCII
// letters for the lowering.
const std::vector<std::string> kWords = {
    "error",  "errors", "failure", "database", "db",      "sqlite",  "configuration", "config",  "setting",
    "parse",  "parsed", "parsing", "token",    "tokens",  "login",   "request",       "route",   "memory",
    "cache",  "run",    "running", "ab",       "abc",     "abcd",    "xabcx",         "Straße",  "ÉCOLE",
    "école",  "naïve",  "x",       "fn",       "self",    "return",  "alpha",         "alphabet", "beta",
    "gamma",  "delta",  "Error",   "DATABASE", "option",  "options", "message",       "alert",   "mem"};
// The space is listed three times, so it is drawn in 3 of 14 cases; the others put punctuation
// between or after the words.
const std::vector<std::string> kSeparators = {" ", " ", " ", ", ", "-", ".", "/", ":", "_", "\t", "(", ")", ";", "{"};

// Each word is followed by a separator, the last one too. All draws come from the caller's
// generator, so adding or removing one changes the rest of a test's run.
std::string random_text(std::mt19937& rng, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    text += kWords[rng() % kWords.size()];
    text += kSeparators[rng() % kSeparators.size()];
  }
  return text;
}

TEST(FactScoringIndex, SameAsPlainScanAcrossChanges) {
  // The seed is fixed and the generator runs on through the four rounds, so each round works on a
  // different store.
  std::mt19937 rng(85);
  for (int round = 0; round < 4; ++round) {
    auto m = make_memgine();
    // Mirrors the occupied slots. Each removal below must also drop its entry here, or a later
    // step would pick a vacant slot.
    std::vector<NodeIndex> live;
    for (int step = 0; step < 400; ++step) {
      // Of 20 values, 9 insert, 3 remove, 4 change a node and 4 search. Several changes therefore
      // tend to pile up between two searches.
      const unsigned op = rng() % 20;
      // An empty store forces an insertion, which keeps the remainders by `live.size()` below from
      // dividing by zero.
      if (op < 9 || live.empty()) {
        MemoryNode n = fact(kWords[rng() % kWords.size()], random_text(rng, 1 + static_cast<int>(rng() % 8)));
        if (rng() % 5 == 0) n.content = "fn main() { let x = parse(token); return x; } " + n.content;
        // Must follow the code prefix above, since the kind is detected from the final content.
        n.content_kind = detect_content_kind(n.content);
        if (rng() % 7 == 0) n.kind = NodeKind::Superseded;
        if (rng() % 9 == 0) n.kind = NodeKind::ConversationTurn;
        // The returned index can be a vacated slot, where words left from the earlier node would
        // show up as wrong matches.
        live.push_back(m->insert_node(std::move(n)));
      } else if (op < 11) {
        const std::size_t at = rng() % live.size();
        m->remove_node(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op < 12) {
        // Each pick is erased from `live` at once, so the list handed over holds no index twice;
        // it has fewer than three entries when the store runs out.
        std::vector<NodeIndex> some;
        for (int k = 0; k < 3 && !live.empty(); ++k) {
          const std::size_t at = rng() % live.size();
          some.push_back(live[at]);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
        m->remove_nodes(some);
      } else if (op < 14) {
        static constexpr NodeKind kinds[] = {NodeKind::Fact, NodeKind::Outdated, NodeKind::Derived,
                                             NodeKind::RetiredSkill, NodeKind::Skill};
        // Moves nodes between active and inactive kinds, so that their words have to leave the
        // term counts and come back without any change of text.
        m->set_kind(live[rng() % live.size()], kinds[rng() % std::size(kinds)]);
      } else if (op < 15) {
        // The plain scan reads both text and content kind back from the graph, so it follows
        // whatever the call leaves there.
        m->set_content(live[rng() % live.size()], random_text(rng, 3));
      } else if (op < 16) {
        const NodeIndex newer = live[rng() % live.size()];
        const NodeIndex older = live[rng() % live.size()];
        if (const auto& id = m->graph().node(older).id) {
          m->supersede_fact_by_id(newer, *id);
        } else {
          // Superseding goes by id and most nodes have none. A new fact with an id then takes the
          // place of `older`; the step number keeps the id unique within the round.
          MemoryNode n = fact("k", random_text(rng, 2), "id-" + std::to_string(step));
          live.push_back(m->insert_node(std::move(n)));
          m->supersede_fact_by_id(newer, "id-" + std::to_string(step));
        }
      } else {
        const std::string query = random_text(rng, 1 + static_cast<int>(rng() % 4));
        // Limits from 1 to 12 often cut through the results, so the order of equal scores is
        // tested as well.
        const std::size_t limit = 1 + rng() % 12;
        EXPECT_EQ(m->score_facts_for_query(query, limit), plain_scoring(*m, query, limit))
            << "round " << round << " step " << step << " query " << query;
      }
    }
    // A round inserts at most one node per step, 400 in all, so a limit of 1000 returns every
    // match uncut.
    for (const char* query : {"error database", "PARSING tokens", "abc", "b", "école straße", "mem run x"}) {
      EXPECT_EQ(m->score_facts_for_query(query, 1000), plain_scoring(*m, query, 1000)) << query;
    }
  }
}

// The Full fact layer with every fact kept (queries without ids or paths, no usage counts): its
// scores from the graph and `text_relevance_score`, ascending and stable.
std::vector<ScoredFact> plain_fact_layer(const Memgine& m, std::string_view query) {
  const StableGraph& g = m.graph();
  std::vector<ScoredFact> facts;
  // The order of the layer list matters: it is the order that facts with equal scores keep in the
  // stable sort.
  for (const NodeIndex index : m.layer_index()[1]) {
    if (!g.contains(index) || g.node(index).kind != NodeKind::Fact) continue;
    if (m.is_context_eligible(index, std::nullopt, false)) facts.push_back(ScoredFact{index, 0.0f});
  }
  // The seeds come from the engine's own search, which the tests against plain_scoring cover; here
  // only the steps after it are done by hand.
  const ScoredNodes seeds = m.score_facts_for_query(query, 5);
  std::unordered_map<NodeIndex, float> graph_scores;
  if (!seeds.indices.empty()) {
    for (const ExpandedNode& e : m.expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f)) {
      // Expansion can also reach nodes that are no facts of this layer. Their scores stay in the
      // map unread.
      graph_scores[e.index] = e.score;
    }
  }
  for (ScoredFact& f : facts) {
    float s = 0.0f;
    if (auto it = graph_scores.find(f.index); it != graph_scores.end()) s = it->second;
    // The larger of the two scores counts, not their sum: 0.3 from the graph and 0.5 from the text
    // give 0.5. A fact the graph did not reach falls back on its text alone.
    f.score = std::max(s, text_relevance_score(query, g.node(f.index).key, g.node(f.index).content));
  }
  // Least relevant first, the reverse of the search results.
  std::stable_sort(facts.begin(), facts.end(), [](const ScoredFact& a, const ScoredFact& b) { return a.score < b.score; });
  return facts;
}

TEST(FactLayerIndex, SameAsPlainRelevanceAcrossChanges) {
  std::mt19937 rng(3);
  auto m = make_memgine();
  std::vector<NodeIndex> live;
  for (int step = 0; step < 300; ++step) {
    // Of 10 values, 6 insert, 1 removes, 1 changes a kind and 2 compare the layer.
    const unsigned op = rng() % 10;
    if (op < 6 || live.size() < 3) {
      MemoryNode n = fact(kWords[rng() % kWords.size()], random_text(rng, 1 + static_cast<int>(rng() % 8)));
      if (rng() % 5 == 0) n.content = "def run(self): return parse(token) " + n.content;
      n.content_kind = detect_content_kind(n.content);
      if (rng() % 8 == 0) n.kind = NodeKind::Superseded;
      const NodeIndex added = m->insert_node(std::move(n));
      // Linked before the new node joins `live`, so an edge cannot lead from a node to itself.
      // These edges let the expansion reach facts beyond its seeds.
      if (!live.empty()) m->add_edge(added, live[rng() % live.size()], EdgeKind::RelatedTo, 0.5f);
      live.push_back(added);
    } else if (op < 7) {
      const std::size_t at = rng() % live.size();
      m->remove_node(live[at]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 8) {
      m->set_kind(live[rng() % live.size()], rng() % 2 ? NodeKind::Fact : NodeKind::Outdated);
    } else {
      const std::string query = random_text(rng, 1 + static_cast<int>(rng() % 4));
      // The plain layer knows nothing of ids or paths in a query. Should a random text ever
      // contain one, the comparison would not hold, so the test stops here instead.
      ASSERT_TRUE(query_ids(query).empty() && query_paths(query).empty()) << query;
      // The largest possible budget keeps all facts in, so that only scores and order are
      // compared.
      const std::vector<ScoredFact> ours =
          m->select_fact_layer(ContextMode::Full, query, std::nullopt, false, std::numeric_limits<std::uint64_t>::max());
      const std::vector<ScoredFact> plain = plain_fact_layer(*m, query);
      // The loop below indexes both lists by the length of the first, so a difference in length
      // has to end the test.
      ASSERT_EQ(ours.size(), plain.size()) << query;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].index, plain[i].index) << query << " at " << i;
        EXPECT_EQ(ours[i].score, plain[i].score) << query << " at " << i;
      }
    }
  }
}

// Lower-case prose without punctuation, whose pieces and tokens are its keywords: matches through
// a stem, a synonym and a synonym's stem only, each beside a text with punctuation that has its
// own pieces and tokens.
TEST(FactLayerIndex, MatchesThroughStemsAndSynonymsOfPlainProse) {
  struct Case {
    const char* query;
    const char* text;
  };
  const Case cases[] = {{"parsing", "the parsed tokens"}, {"login", "jwt expired"},  {"err", "it failed twice"},
                        {"failure", "a panic"},            {"parsing", "the parsed, tokens"}, {"login", "jwt: expired"},
                        {"err", "it failed; twice"}};
  for (const Case& c : cases) {
    auto m = make_memgine();
    m->insert_node(fact("k", c.text));
    // A second fact for the order to be checked against; the plain layer does not drop facts for a
    // low score.
    m->insert_node(fact("other", "nothing to see"));
    const std::vector<ScoredFact> ours =
        m->select_fact_layer(ContextMode::Full, c.query, std::nullopt, false, std::numeric_limits<std::uint64_t>::max());
    const std::vector<ScoredFact> plain = plain_fact_layer(*m, c.query);
    ASSERT_EQ(ours.size(), plain.size()) << c.query;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].index, plain[i].index) << c.query << " / " << c.text;
      EXPECT_EQ(ours[i].score, plain[i].score) << c.query << " / " << c.text;
    }
    // Makes sure the case matches at all. Without it, two equal scores of 0 would pass and prove
    // nothing about stems or synonyms.
    EXPECT_GT(text_relevance_score(c.query, "k", c.text), 0.0f) << c.query << " / " << c.text;
  }
}

// Stores filled and changed in bulk (many nodes between two searches), then changed a few at a
// time: the same results as the plain scan and the plain relevance.
TEST(FactScoringIndex, SameAsPlainScanAfterBulkChanges) {
  std::mt19937 rng(58);
  auto m = make_memgine();
  std::vector<NodeIndex> live;
  // Shared by the initial fill and the later changes. About half of the nodes get an edge to an
  // earlier one.
  const auto insert = [&] {
    MemoryNode n = fact(kWords[rng() % kWords.size()], random_text(rng, 1 + static_cast<int>(rng() % 10)));
    if (rng() % 6 == 0) n.content = "fn main() { let x = parse(token); return x; } " + n.content;
    n.content_kind = detect_content_kind(n.content);
    if (rng() % 8 == 0) n.kind = NodeKind::Superseded;
    const NodeIndex added = m->insert_node(std::move(n));
    if (!live.empty() && rng() % 2) m->add_edge(added, live[rng() % live.size()], EdgeKind::RelatedTo, 0.5f);
    live.push_back(added);
  };
  // Draws its own two queries, one for the search and one for the fact layer, so each check also
  // moves the random sequence on.
  const auto check = [&](int round) {
    {
      const std::string query = random_text(rng, 1 + static_cast<int>(rng() % 4));
      EXPECT_EQ(m->score_facts_for_query(query, 50), plain_scoring(*m, query, 50)) << "round " << round << " " << query;
    }
    {
      const std::string query = random_text(rng, 1 + static_cast<int>(rng() % 3));
      const std::vector<ScoredFact> ours =
          m->select_fact_layer(ContextMode::Full, query, std::nullopt, false, std::numeric_limits<std::uint64_t>::max());
      const std::vector<ScoredFact> plain = plain_fact_layer(*m, query);
      ASSERT_EQ(ours.size(), plain.size()) << query;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].index, plain[i].index) << "round " << round << " " << query << " at " << i;
        EXPECT_EQ(ours[i].score, plain[i].score) << "round " << round << " " << query << " at " << i;
      }
    }
  };
  // More active nodes than the index takes in at one go.
  for (int i = 0; i < 5000; ++i) insert();
  // The first search of this store: all 5000 insertions are still to be taken in.
  check(0);
  for (int round = 1; round < 5; ++round) {
    // Odd rounds change many nodes between the searches, even rounds a few.
    const int changes = round % 2 ? 600 + static_cast<int>(rng() % 600) : 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      const unsigned op = rng() % 10;
      // Below ten nodes the step inserts whatever was drawn, so the random picks have something to
      // choose from.
      if (op < 3 || live.size() < 10) {
        insert();
      } else if (op < 5) {
        const std::size_t at = rng() % live.size();
        m->remove_node(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op < 7) {
        m->set_kind(live[rng() % live.size()], rng() % 2 ? NodeKind::Fact : NodeKind::Outdated);
      } else {
        m->set_content(live[rng() % live.size()], random_text(rng, 1 + static_cast<int>(rng() % 6)));
      }
    }
    // Searches only after the whole batch, so that the changes reach the index together and a node
    // may have changed more than once.
    check(round);
  }
}

// A Full build is its parts: the skills `select_task_skills` picks for the query, the facts
// `select_fact_layer` keeps within the fact budget, the conversation and the open questions.
std::string plain_full_context(Memgine& m, const std::string& query) {
  const MemgineSettings& st = m.settings();
  // The shares depend on the class of the query, so the same store can give its facts and its
  // conversation different budgets from one query to the next.
  const LayerShares shares = layer_budget_shares(classify_query(query), st.fact_share, st.conversation_share);
  const auto budget = [&](double share) {
    // The cast drops the fraction: a share of 0.3 of 1001 is 300.3 and becomes 300. Rounding
    // another way could let in or leave out a fact at the edge of the budget.
    return static_cast<std::uint64_t>(share * static_cast<double>(st.default_total_budget));
  };
  std::vector<std::string> sections;
  std::string general;
  std::string task;
  for (const auto& [skill, score] : m.select_task_skills("", "", query, st.skill_limit, std::nullopt)) {
    // Skills of global scope and all others go to separate lists; within each the order of
    // selection is kept.
    std::string& to = skill.scope.is_global() ? general : task;
    // Each entry starts with its own line break, so the heading can be put straight in front of
    // the list.
    to += "\n- **" + skill.name + "**: " + skill.description;
    if (!skill.when_to_apply.empty()) to += " | Apply: " + skill.when_to_apply;
  }
  // The order of the sections is part of the expected text: general skills, task skills, facts,
  // conversation, open questions. A part with nothing to show leaves no heading.
  if (!general.empty()) sections.push_back("## General Strategies" + general);
  if (!task.empty()) sections.push_back("## Task Skills" + task);
  const std::vector<ScoredFact> facts =
      m.select_fact_layer(ContextMode::Full, query, std::nullopt, false, budget(shares.fact));
  for (std::string& s : m.render_fact_sections(facts, ContextMode::Full, std::nullopt)) {
    sections.push_back(std::move(s));
  }
  if (auto s = m.render_conversation(budget(shares.conversation))) sections.push_back(std::move(*s));
  if (auto s = m.render_open_questions()) sections.push_back(std::move(*s));
  std::string out;
  // The blank line goes between sections only; with no sections the result is an empty string.
  for (const std::string& s : sections) out += (out.empty() ? "" : "\n\n") + s;
  return out;
}

TEST(FullContext, SameAsItsPartsAcrossChanges) {
  // Mixed into about half of the new turns and into each replaced one, in differing letter case.
  const std::vector<std::string> phrases = {"hold on", "back to", "[scope: side]", "that's enough", "who owns it?",
                                            "not sure", "Resume", "HOLD ON"};
  std::mt19937 rng(11);
  auto m = make_memgine();
  // Kept apart so that each operation picks a node of the sort it works on.
  std::vector<NodeIndex> facts, skills, turns;
  // Moves on by one second with each fact and turn, so no two of them share a time.
  std::int64_t clock = 0;
  for (int step = 0; step < 400; ++step) {
    const unsigned op = rng() % 12;
    // Some values fall through when their list is empty: 5 and 6 add a turn while there are no
    // skills, and 9 compares the contexts while there are no turns.
    if (op < 3 || facts.size() < 2) {
      MemoryNode n = fact(kWords[rng() % kWords.size()], random_text(rng, 1 + static_cast<int>(rng() % 8)));
      n.content_kind = detect_content_kind(n.content);
      n.timestamp = at(clock++);
      const NodeIndex added = m->insert_node(std::move(n));
      if (!facts.empty()) m->add_edge(added, facts[rng() % facts.size()], EdgeKind::RelatedTo, 0.5f);
      facts.push_back(added);
    } else if (op < 5) {
      SkillTrigger t;
      t.task_keywords = {kWords[rng() % kWords.size()], kWords[rng() % kWords.size()]};
      const std::string name = "skill" + std::to_string(step);
      skills.push_back(m->insert_skill_nodes(name, "", "linux", t, random_text(rng, 3),
                                             rng() % 2 ? SkillScope::global() : SkillScope::of_domain("d"),
                                             rng() % 2 ? "when needed" : ""));
      if (!facts.empty()) m->add_edge(skills.back(), facts[rng() % facts.size()], EdgeKind::RelatedTo, 0.5f);
    } else if (op < 6 && !skills.empty()) {
      // Passes true in about two of three cases, so outcomes of both sorts gather on the skills.
      m->record_skill_outcome(m->graph().node(skills[rng() % skills.size()]).key, std::nullopt, rng() % 3 != 0);
    } else if (op < 7 && !skills.empty()) {
      const std::size_t at_skill = rng() % skills.size();
      if (rng() % 2) {
        // The node stays in the store and in `skills` with content that describes no skill, so
        // later selections and outcome records meet it too.
        m->set_content(skills[at_skill], "not a skill");
      } else {
        // The key is read from the graph for the call, so this has to come before the index is
        // dropped from `skills`.
        m->remove_skill_nodes(skills[at_skill], m->graph().node(skills[at_skill]).key);
        skills.erase(skills.begin() + static_cast<std::ptrdiff_t>(at_skill));
      }
    } else if (op < 9) {
      std::string text = random_text(rng, 2);
      if (rng() % 2) text += phrases[rng() % phrases.size()];
      MemoryNode n = node_of(NodeKind::ConversationTurn, rng() % 3 ? "user" : "assistant", text, 3);
      n.timestamp = at(clock++);
      turns.push_back(m->insert_node(std::move(n)));
    } else if (op < 10 && !turns.empty()) {
      const std::size_t at_turn = rng() % turns.size();
      if (rng() % 2) {
        // Changes an old turn in place, so a conversation kept from an earlier build would no
        // longer match.
        m->set_content(turns[at_turn], random_text(rng, 1) + phrases[rng() % phrases.size()]);
      } else {
        m->remove_node(turns[at_turn]);
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(at_turn));
      }
    } else {
      const std::string query = random_text(rng, 1 + static_cast<int>(rng() % 4));
      const std::string plain = plain_full_context(*m, query);
      // The whole text is compared, so headings, order, separators and budget cuts all count. No
      // change to the store lies between the two builds.
      EXPECT_EQ(m->assemble_context(query, std::nullopt, ContextMode::Full, std::nullopt, false).text, plain)
          << "step " << step << " query " << query;
    }
  }
}

}  // namespace
}  // namespace kiv::memgine
