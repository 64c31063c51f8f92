/*
 * Checks how lists of agent operations are turned into a concurrency report, and how that report
 * is turned into gated remediations. JSON text goes through analyze into
 * detect_concurrency_anomalies, and the tests compare the anomalies found, their order, the
 * resulting level and the serializable flag. The gate tests start from hand-written reports
 * instead, so they depend on the record reader but not on the detector. The last test fixes which
 * JSON forms the records accept and the exact message for those they refuse.
 */
#include "kiv/verify/concurrency.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"

namespace kiv::verify {
namespace concurrency_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// Operations are given as JSON so that a case names only the fields it needs. Fields left out take
// their defaults, which some cases rely on for read_at and commit_at.
ConcurrencyReport analyze(const char* ops) {
  return detect_concurrency_anomalies(kiv::json::read<std::vector<AgentOp>>(ops));
}

// "kind key ops" per anomaly.
std::vector<std::string> summary(const ConcurrencyReport& report) {
  // The kind and the ids go through the JSON writer and so keep their quotes, while the key is
  // added raw, giving for example "stale_generation" x ["A","B"]. Report order is kept, so a
  // change in the order of findings fails the comparison as well.
  std::vector<std::string> out;
  for (const AnomalyFinding& a : report.anomalies) {
    out.push_back(kiv::json::write(a.anomaly) + " " + a.key + " " + kiv::json::write(a.ops));
  }
  return out;
}

// Compares three results that can disagree with one another. A causal cascade drops the level to
// l0 yet leaves serializable true, while two ops that each read what the other writes give no
// anomaly and level l4 but are not serializable.
TEST(Concurrency, Anomalies) {
  struct Case {
    const char* name;
    const char* ops;
    std::vector<std::string> anomalies;
    // Follows the most severe anomaly in the case: l0 for causal_cascade, l1 for stale_generation,
    // l2 for phantom_tool, l3 for tool_effect_reorder and l4 when there is none. The lost update
    // case has both a stale generation and a reorder, and so gets l1.
    ConsistencyLevel level;
    bool serializable;
  };
  // The stamps sit on the boundaries. A lost update needs the other commit strictly inside the
  // window: A spans 1 to 5, so B committing at 3 counts and at 5 does not. For reorders the
  // windows are closed: 1 to 4 and 4 to 6 overlap at 4, while 1 to 3 and 4 to 6 do not. In the
  // transitive case the windows of A and B overlap, and only the path A, M, B prevents a reorder.
  // M has no commit_at, which reads as 0, before B's 1, hence the cascade.
  const std::vector<Case> cases = {
      {"no operations", "[]", {}, ConsistencyLevel::l4, true},
      {"lost update, then the reorder of the same pair",
       R"([{"id":"A","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
           {"id":"B","write_set":["x"],"read_at":0,"commit_at":3}])",
       {R"("stale_generation" x ["A","B"])", R"("tool_effect_reorder" x ["A","B"])"}, ConsistencyLevel::l1, false},
      {"no lost update when the other commits at the same time",
       R"([{"id":"A","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
           {"id":"B","write_set":["x"],"read_at":0,"commit_at":5}])",
       {R"("tool_effect_reorder" x ["A","B"])"}, ConsistencyLevel::l3, true},
      {"windows that touch are concurrent",
       R"([{"id":"A","write_set":["k"],"read_at":1,"commit_at":4},{"id":"B","write_set":["k"],"read_at":4,"commit_at":6}])",
       {R"("tool_effect_reorder" k ["A","B"])"}, ConsistencyLevel::l3, true},
      {"a causal dependency orders writers",
       R"([{"id":"A","write_set":["k"],"read_at":1,"commit_at":4},
           {"id":"B","write_set":["k"],"depends_on":["A"],"read_at":4,"commit_at":6}])",
       {}, ConsistencyLevel::l4, true},
      {"disjoint windows",
       R"([{"id":"A","write_set":["k"],"read_at":1,"commit_at":3},{"id":"B","write_set":["k"],"read_at":4,"commit_at":6}])",
       {}, ConsistencyLevel::l4, true},
      {"phantom tool",
       R"([{"id":"A","tools_read":["search"],"read_at":1,"commit_at":9},{"id":"B","tools_written":["search"],"read_at":0,"commit_at":5}])",
       {R"("phantom_tool" search ["A","B"])"}, ConsistencyLevel::l2, true},
      {"causal cascade", R"([{"id":"A","depends_on":["B"],"commit_at":2},{"id":"B","commit_at":3}])",
       {R"("causal_cascade" B ["A","B"])"}, ConsistencyLevel::l0, true},
      {"dependency on nothing", R"([{"id":"A","depends_on":["B"],"commit_at":2}])", {}, ConsistencyLevel::l4, true},
      {"a transitive causal order keeps writers apart",
       R"([{"id":"A","write_set":["k"],"depends_on":["M"],"commit_at":2},
           {"id":"M","depends_on":["B"]},{"id":"B","write_set":["k"],"commit_at":1}])",
       {R"("causal_cascade" B ["M","B"])"}, ConsistencyLevel::l0, true},
      {"phantom read edges both ways: not serializable, no anomaly",
       R"([{"id":"A","read_set":["y"],"write_set":["x"],"read_at":0,"commit_at":10},
           {"id":"B","read_set":["x"],"write_set":["y"],"read_at":0,"commit_at":10}])",
       {}, ConsistencyLevel::l4, false},
      {"equal commit stamps break ties by id",
       R"([{"id":"b","write_set":["k"],"read_at":0,"commit_at":5},{"id":"a","write_set":["k"],"read_at":0,"commit_at":5}])",
       {R"("tool_effect_reorder" k ["b","a"])"}, ConsistencyLevel::l3, true},
      {"identical ids and equal stamps are not serializable",
       R"([{"id":"a","write_set":["k"],"commit_at":5},{"id":"a","write_set":["k"],"commit_at":5}])",
       {R"("tool_effect_reorder" k ["a","a"])"}, ConsistencyLevel::l3, false},
      {"tool footprints conflict for serializability",
       R"([{"id":"A","tools_read":["t"],"tools_written":["u"],"read_at":0,"commit_at":10},
           {"id":"B","tools_read":["u"],"tools_written":["t"],"read_at":0,"commit_at":10}])",
       {}, ConsistencyLevel::l4, false},
  };
  // With equal commit stamps the ids decide the serial order, so "b" and "a" stay serializable,
  // although the finding names them in input order. Two ops that share both stamp and id cannot be
  // ordered, which makes serializable false.
  for (const Case& c : cases) {
    const ConcurrencyReport report = analyze(c.ops);
    EXPECT_EQ(summary(report), c.anomalies) << c.name;
    EXPECT_EQ(report.level, c.level) << c.name;
    EXPECT_EQ(report.serializable, c.serializable) << c.name;
  }
}

TEST(Concurrency, ExplanationTexts) {
  // One input that triggers the four kinds together. A reads x at 1 and commits at 5, B overwrites
  // x and changes tool t at 3, and C, on which A depends, commits only at 9.
  const ConcurrencyReport report = analyze(R"([
    {"id":"A","read_set":["x"],"write_set":["x"],"tools_read":["t"],"depends_on":["C"],"read_at":1,"commit_at":5},
    {"id":"B","write_set":["x"],"tools_written":["t"],"read_at":0,"commit_at":3},
    {"id":"C","commit_at":9}])");
  std::vector<std::string> texts;
  for (const AnomalyFinding& a : report.anomalies) texts.push_back(a.explanation);
  // The order is part of the expectation: stale generation, phantom tool, causal cascade, then
  // reorder. It does not follow severity, since the cascade that sets the level to l0 comes third.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "op 'A' read 'x', generated, then committed a write based on a value op 'B' overwrote in "
                       "between (lost update)",
                       "op 'A' consulted tool 't' during generate, but op 'B' changed the registry entry mid-window "
                       "(phantom tool)",
                       "op 'A' causally depends on 'C' but committed before it (causality violated)",
                       "ops 'A' and 'B' concurrently write 'x' with no causal ordering — their effects land in a "
                       "nondeterministic order (reorder)",
                   }));
  EXPECT_EQ(report.level, ConsistencyLevel::l0);
}

TEST(ConcurrencyGate, Dispositions) {
  // Some findings name fewer ops than their remediation has fields for. The gate must still build
  // the remediation and leave the gaps as empty strings, as with cause in the first entry and op
  // in the third.
  const char* report = R"({"level":"l0","serializable":true,"anomalies":[
    {"anomaly":"causal_cascade","key":"B","ops":["A"],"explanation":"e"},
    {"anomaly":"stale_generation","key":"x","ops":["A","B"],"explanation":"e"},
    {"anomaly":"phantom_tool","key":"t","ops":[],"explanation":"e"},
    {"anomaly":"tool_effect_reorder","key":"k","ops":["A","B"],"explanation":"e"}]})";
  const auto parsed = kiv::json::read<ConcurrencyReport>(report);
  // The default policy is pinned through its effect: the l0 kind aborts, the l1 kind needs
  // approval, and the l2 and l3 kinds are remediated automatically. Each disposition comes from
  // the level of its own anomaly, not from the level of the report, which is l0 for the four of
  // them.
  EXPECT_EQ(
      kiv::json::write(concurrency_gate(parsed, ConcurrencyGatePolicy{})),
      R"({"safe":false,"level":"l0","abort":true,"remediations":[)"
      R"({"anomaly":"causal_cascade","remediation":{"kind":"enforce_causal_order","dependent":"A","cause":""},"disposition":"abort"},)"
      R"({"anomaly":"stale_generation","remediation":{"kind":"reread_and_regenerate","op":"A","key":"x"},"disposition":"require_approval"},)"
      R"({"anomaly":"phantom_tool","remediation":{"kind":"pin_tool_registry","op":"","tool":"t"},"disposition":"auto_remediate"},)"
      R"({"anomaly":"tool_effect_reorder","remediation":{"kind":"serialize_writers","ops":["A","B"],"key":"k"},"disposition":"auto_remediate"}]})");

  struct Case {
    const char* policy;
    std::vector<RemediationDisposition> dispositions;
  };
  using D = RemediationDisposition;
  // Thresholds are inclusive, and abort is decided before approval. With ["l3","l0"] the cascade
  // at l0 meets both limits and still aborts. With ["l0","l2"] the kinds at l1 and l2 need
  // approval, and the reorder at l3 is above both limits. In the array form the abort limit comes
  // first.
  const std::vector<Case> cases = {
      {R"({"abort_at_or_below":"l4","require_approval_at_or_below":"l4"})", {D::abort, D::abort, D::abort, D::abort}},
      {R"(["l3","l0"])", {D::abort, D::abort, D::abort, D::abort}},
      {R"(["l0","l0"])", {D::abort, D::auto_remediate, D::auto_remediate, D::auto_remediate}},
      {R"(["l0","l2"])", {D::abort, D::require_approval, D::require_approval, D::auto_remediate}},
  };
  for (const Case& c : cases) {
    const ConcurrencyGate gate = concurrency_gate(parsed, kiv::json::read<ConcurrencyGatePolicy>(c.policy));
    std::vector<D> dispositions;
    for (const GatedRemediation& r : gate.remediations) dispositions.push_back(r.disposition);
    EXPECT_EQ(dispositions, c.dispositions) << c.policy;
  }

  // The level is copied, never recomputed; safety follows the anomalies alone.
  const ConcurrencyGate odd = concurrency_gate(
      kiv::json::read<ConcurrencyReport>(
          R"({"level":"l4","serializable":true,"anomalies":[{"anomaly":"tool_effect_reorder","key":"k","ops":[],"explanation":"e"}]})"),
      ConcurrencyGatePolicy{});
  EXPECT_FALSE(odd.safe);
  EXPECT_EQ(odd.level, ConsistencyLevel::l4);
  // A default report has no anomalies and level l4, so the gate has nothing to remediate and does
  // not abort.
  EXPECT_EQ(kiv::json::write(concurrency_gate(ConcurrencyReport{}, ConcurrencyGatePolicy{})),
            R"({"safe":true,"level":"l4","abort":false,"remediations":[]})");
}

TEST(ConcurrencyRecords, ReadAndRefuse) {
  // The three elements show the accepted forms: an object with only the required id, an array
  // filled by field position whose missing tail takes defaults, and an object with an unknown
  // member, which is skipped.
  const auto ops = kiv::json::read<std::vector<AgentOp>>(R"([{"id":"a"},["b","x",["k"]],{"id":"c","extra":[[{}]]}])");
  ASSERT_EQ(ops.size(), 3U);
  EXPECT_EQ(ops[0], AgentOp{.id = "a"});
  EXPECT_EQ(ops[1], (AgentOp{.id = "b", .agent = "x", .read_set = {"k"}}));
  // A field may be left out, but null does not stand for absence: read_at null is a type error. A
  // negative integer is reported as a bad value, whereas 1.5 is reported as a bad type.
  expect_failures<std::vector<AgentOp>>({
      {R"([{"agent":"x"}])", "missing field `id`"},
      {"[[]]", "invalid length 0, expected struct AgentOp with 9 elements"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","read_at":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"a","read_at":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"id":"a","read_at":null}])", "invalid type: unit value, expected u64"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id`", true},
  });
  expect_failures<ConcurrencyReport>({
      {R"({"level":"l5","serializable":true,"anomalies":[]})",
       "unknown variant `l5`, expected one of `l0`, `l1`, `l2`, `l3`, `l4`"},
      {R"({"level":"l4","serializable":true})", "missing field `anomalies`"},
  });
  // A policy in JSON must give both limits. A partial one is refused rather than completed from
  // the defaults that ConcurrencyGatePolicy{} has.
  expect_failures<ConcurrencyGatePolicy>({
      {R"({"abort_at_or_below":"l0"})", "missing field `require_approval_at_or_below`"},
      {R"(["l0"])", "invalid length 1, expected struct ConcurrencyGatePolicy with 2 elements"},
  });
  // Records may be read from an array but are written as objects with named members.
  expect_round_trips<ConcurrencyReport>({{R"(["l4",true,[]])", R"({"level":"l4","serializable":true,"anomalies":[]})"}});
}

}  // namespace
}  // namespace kiv::verify
