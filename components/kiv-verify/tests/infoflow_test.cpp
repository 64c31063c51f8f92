/*
 * Exercises the information-flow check and the gate that turns its report into a decision, plus
 * the JSON forms of their records. Plans, labels and policies are written as JSON text, read into
 * records and passed to check_information_flow, whose violations are compared as text or as action
 * ids. The gate tests start from hand-written reports instead, so they do not depend on what the
 * check finds. The last two tests pin which inputs the readers accept, which defaults they fill in
 * and the exact wording of each refusal.
 */
#include "kiv/verify/infoflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"
#include "test_plans.hpp"

namespace kiv::verify {
namespace infoflow_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// One label table serves both kinds of check. Only post is marked as a sink, while forum counts as
// one through its untrusted label. scrub and clean are both declassifiers. read_mail and send
// carry a capability spelled like the tool name, so the end of ForbiddenSequences relabels them to
// show which of the two is matched.
const char* kLabels = R"({
  "vault": {"confidentiality": "secret"},
  "hr_db": {"confidentiality": "internal"},
  "post": {"sink": true},
  "forum": {"trust": "untrusted"},
  "scrub": {"declassifier": true},
  "read_mail": {"capability": "read_mail"},
  "send": {"capability": "send"},
  "clean": {"capability": "sanitize", "declassifier": true}
})";

// With the default policy "{}" the threshold is internal and no sequences are forbidden, so only
// sensitive-to-sink findings can appear unless a case passes its own policy.
FlowReport flow(const char* actions, const char* policy = "{}") {
  return check_information_flow(test::plan(actions), kiv::json::read<ToolLabelsMap>(kLabels),
                                kiv::json::read<FlowPolicy>(policy));
}

// Comparing written JSON rather than fields also pins member order, the explanation text and
// whether key is present. Violations keep the order of the report.
std::vector<std::string> written(const FlowReport& report) {
  std::vector<std::string> out;
  for (const FlowViolation& violation : report.violations) out.push_back(kiv::json::write(violation));
  return out;
}

TEST(InformationFlow, SensitiveToSink) {
  struct Case {
    const char* name;
    const char* actions;
    const char* policy;
    std::vector<std::string> violations;
  };
  // This is the tail of a JSON object: it starts at a member and holds the closing brace. Each
  // expected literal must therefore end with a comma before it is joined on.
  const std::string mitigation =
      R"("mitigation":"route the data through a declassifier/sanitizer before this sink, or remove the dependency"})";
  // A key takes the level of the action that wrote it, and a sink is reported when a key it reads
  // reaches the threshold. In the forum case zz is unwritten and so public, k1 is internal and k2
  // secret: k1 is the first key at or above internal, so it is named, but the level shown is
  // Secret, the highest read. With the threshold at public, x and y both count, yet the action
  // gets one violation, naming x.
  const std::vector<Case> cases = {
      {"secret reaches a sink through a dependency",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"b","type":"tool_call","tool":"post","state_dependencies":["k"]}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"action 'b' (tool 'post') consumes Secret-level data via key 'k' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"a declassifier between them",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"s","type":"tool_call","tool":"scrub","state_dependencies":["k"],"expected_effects":{"k2":1}},
           {"id":"b","type":"tool_call","tool":"post","state_dependencies":["k2"]}])",
       "{}",
       {}},
      {"the declassifier rewrites the key itself",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"s","type":"tool_call","tool":"scrub","state_dependencies":["k"],"expected_effects":{"k":2}},
           {"id":"b","type":"tool_call","tool":"post","state_dependencies":["k"]}])",
       "{}",
       {}},
      {"unwritten keys are public under the default policy",
       R"([{"id":"b","type":"tool_call","tool":"post","state_dependencies":["x"]}])", "{}", {}},
      {"public counts under min_confidential public",
       R"([{"id":"b","type":"tool_call","tool":"post","state_dependencies":["x","y"]}])",
       R"({"min_confidential":"public"})",
       {R"({"kind":"sensitive_to_sink","actions":["b"],"key":"x","explanation":"action 'b' (tool 'post') consumes Public-level data via key 'x' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"an untrusted tool is a sink; the key is the first sensitive one, the level the highest",
       R"([{"id":"i","type":"tool_call","tool":"hr_db","expected_effects":{"k1":1}},
           {"id":"s","type":"tool_call","tool":"vault","expected_effects":{"k2":1}},
           {"id":"f","type":"tool_call","tool":"forum","state_dependencies":["zz","k1","k2"]}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["f"],"key":"k1","explanation":"action 'f' (tool 'forum') consumes Secret-level data via key 'k1' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"an unlabelled action passes the level on",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"m","type":"state_write","parameters":{"key":"m","value":1},"state_dependencies":["k"]},
           {"id":"b","type":"tool_call","tool":"post","state_dependencies":["m"]}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["b"],"key":"m","explanation":"action 'b' (tool 'post') consumes Secret-level data via key 'm' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      // Every key an action reads is a data source, not only its state dependencies.
      {"a secret read through the read set reaches the sink",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"b","type":"tool_call","tool":"post","read_set":["k"]}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"action 'b' (tool 'post') consumes Secret-level data via key 'k' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"a secret read through a state_read key reaches the sink",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"r","type":"state_read","tool":"post","parameters":{"key":"k"}}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["r"],"key":"k","explanation":"action 'r' (tool 'post') consumes Secret-level data via key 'k' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"a secret read through an assumption key reaches the sink",
       R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
           {"id":"b","type":"tool_call","tool":"forum","assumptions":[{"key":"k"}]}])",
       "{}",
       {R"({"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"action 'b' (tool 'forum') consumes Secret-level data via key 'k' — sensitive data must not reach an exfiltration/untrusted sink",)" +
        mitigation}},
      {"a sink is judged before its own writes",
       R"([{"id":"b","type":"tool_call","tool":"post","expected_effects":{"k":1}},
           {"id":"a","type":"tool_call","tool":"vault","state_dependencies":["k"],"expected_effects":{"k":2}}])",
       "{}",
       {}},
  };
  // The whole list is compared, so an empty expectation also fails when a violation turns up that
  // should not.
  for (const Case& c : cases) {
    EXPECT_EQ(written(flow(c.actions, c.policy)), c.violations) << c.name;
  }
}

TEST(InformationFlow, ForbiddenSequences) {
  // A pair is ordered and names capabilities: an action with the first must not happen before an
  // action with the second.
  const char* policy = R"({"forbidden_sequences":[["read_mail","send"]]})";
  struct Case {
    const char* name;
    const char* actions;
    const char* policy;
    std::vector<std::vector<std::string>> pairs;
  };
  // Order comes from the data: r writes m, x reads m and writes x, s reads x, so r precedes s
  // although s never reads m. In the clean case c sits on the only route from r to s and clears
  // the pair. Where c feeds s through y, the direct route over m avoids it and the pair stays. Two
  // actions that share no key have no order, whatever their position in the list.
  const std::vector<Case> cases = {
      {"transitive ordering",
       R"([{"id":"r","type":"tool_call","tool":"read_mail","expected_effects":{"m":1}},
           {"id":"x","type":"state_write","parameters":{"key":"x","value":1},"state_dependencies":["m"]},
           {"id":"s","type":"tool_call","tool":"send","state_dependencies":["x"]}])",
       policy,
       {{"r", "s"}}},
      {"a declassifier on the path clears it",
       R"([{"id":"r","type":"tool_call","tool":"read_mail","expected_effects":{"m":1}},
           {"id":"c","type":"tool_call","tool":"clean","state_dependencies":["m"],"expected_effects":{"x":1}},
           {"id":"s","type":"tool_call","tool":"send","state_dependencies":["x"]}])",
       policy,
       {}},
      {"a declassifier beside the path does not",
       R"([{"id":"c","type":"tool_call","tool":"clean","expected_effects":{"y":1}},
           {"id":"r","type":"tool_call","tool":"read_mail","expected_effects":{"m":1}},
           {"id":"s","type":"tool_call","tool":"send","state_dependencies":["m","y"]}])",
       policy,
       {{"r", "s"}}},
      {"a pair listed twice reports once per matching pair",
       R"([{"id":"r","type":"tool_call","tool":"read_mail","expected_effects":{"m":1}},
           {"id":"s","type":"tool_call","tool":"send","state_dependencies":["m"]}])",
       R"({"forbidden_sequences":[["read_mail","send"],["read_mail","send"]]})",
       {{"r", "s"}}},
      {"unordered actions are not a sequence",
       R"([{"id":"r","type":"tool_call","tool":"read_mail"},{"id":"s","type":"tool_call","tool":"send"}])", policy, {}},
  };
  // Only the action ids are collected here, earlier action first; the full text is checked once
  // below.
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> pairs;
    for (const FlowViolation& violation : flow(c.actions, c.policy).violations) {
      // None of the tools in these cases is a sink or untrusted, so any other kind would be a
      // wrong finding. The assertion ends the test at once instead of comparing ids from a
      // different kind of violation.
      ASSERT_EQ(violation.kind, FlowViolationKind::forbidden_sequence) << c.name;
      // A sequence concerns two actions and the order between them, so there is no single key to
      // name.
      EXPECT_FALSE(violation.key.has_value());
      pairs.push_back(violation.actions);
    }
    EXPECT_EQ(pairs, c.pairs) << c.name;
  }
  const FlowReport report = flow(cases[0].actions, policy);
  // The exact text also shows that an unset key is left out of the object, not written as null.
  EXPECT_EQ(written(report)[0],
            R"j({"kind":"forbidden_sequence","actions":["r","s"],"explanation":"forbidden ordering: 'r' (read_mail) happens-before 's' (send)","mitigation":"insert a declassifier/sanitizer between them, or break the dependency"})j");

  // Tools named like the capabilities but without capability labels match nothing.
  const FlowReport unlabelled = check_information_flow(
      test::plan(cases[0].actions), kiv::json::read<ToolLabelsMap>(R"({"read_mail":{},"send":{}})"),
      kiv::json::read<FlowPolicy>(policy));
  // Both tools are in this map but with empty labels, so the same plan that gave r and s above has
  // no capability to match against the forbidden pair.
  EXPECT_TRUE(unlabelled.safe);
}

TEST(FlowGate, Dispositions) {
  // One violation of each kind, so a single report can show how the gate splits them and which
  // outcome wins when both are present.
  const char* both = R"({"safe":false,"violations":[
    {"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"e","mitigation":"m"},
    {"kind":"forbidden_sequence","actions":["a","b"],"explanation":"e","mitigation":"m"}]})";
  const char* sequences = R"({"safe":false,"violations":[
    {"kind":"forbidden_sequence","actions":["a","b"],"explanation":"e","mitigation":"m"}]})";
  struct Case {
    const char* report;
    const char* policy;
    FlowGateAction action;
    const char* reason;
  };
  // By default a sensitive_to_sink violation blocks and a forbidden_sequence asks for approval.
  // With one of each, block wins and the reason still counts the other. When both kinds are
  // allowed the result is allow even though the report says safe is false: the gate goes by the
  // violations and the policy. The last policy also uses both accepted spellings of a choice, a
  // plain string and an object with a null value.
  const std::vector<Case> cases = {
      {both, "{}", FlowGateAction::block, "blocked: 1 flow hazard(s) must not run (1 also need approval)"},
      {sequences, "{}", FlowGateAction::require_approval, "1 flow hazard(s) require human approval before running"},
      {both, R"({"on_sensitive_to_sink":"allow","on_forbidden_sequence":{"allow":null}})", FlowGateAction::allow,
       "no flow hazards — may proceed"},
  };
  for (const Case& c : cases) {
    const FlowGateDecision decision =
        flow_gate(kiv::json::read<FlowReport>(c.report), kiv::json::read<FlowGatePolicy>(c.policy));
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.reason, c.reason);
  }
  // A violation without a key is written without the member, and reads back unchanged.
  const FlowGateDecision decision = flow_gate(kiv::json::read<FlowReport>(both), FlowGatePolicy{});
  const std::string text = kiv::json::write(decision);
  // Each violation lands in one list according to its kind, unchanged. The first keeps its key,
  // the second has none.
  EXPECT_EQ(text,
            R"j({"action":"block","blocked":[{"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"e","mitigation":"m"}],"needs_approval":[{"kind":"forbidden_sequence","actions":["a","b"],"explanation":"e","mitigation":"m"}],"reason":"blocked: 1 flow hazard(s) must not run (1 also need approval)"})j");
  // Reading the text back must give an equal decision, which holds only if a missing key is read
  // as unset.
  EXPECT_EQ(kiv::json::read<FlowGateDecision>(text), decision);
}

TEST(FlowRecords, ReadAndWrite) {
  // The name t appears twice and the later entry replaces the earlier one whole. If the two were
  // merged, sink would still be true and the comparison with empty labels would fail. The entry
  // for u uses the positional form: null leaves the first member unset, secret fills the second,
  // and the members after it take their defaults.
  const ToolLabelsMap labels =
      kiv::json::read<ToolLabelsMap>(R"({"t":{"sink":true},"t":{"capability":null},"u":[null,"secret"]})");
  // Checked first because at() throws on a name that is not in the map.
  ASSERT_EQ(labels.size(), 2U);
  EXPECT_EQ(labels.at("t"), ToolLabels{});
  EXPECT_EQ(labels.at("u").confidentiality, Confidentiality::secret);
  // Each pair is an input and the text it must be written as, so omitted members show up with
  // their defaults. The record keeps a pair that is listed twice; reporting it once is left to the
  // check.
  expect_round_trips<FlowPolicy>({
      {"{}", R"({"min_confidential":"internal","forbidden_sequences":[]})"},
      {R"({"forbidden_sequences":[["a","b"],["a","b"]]})",
       R"({"min_confidential":"internal","forbidden_sequences":[["a","b"],["a","b"]]})"},
  });
  expect_round_trips<FlowGatePolicy>({{"{}", R"({"on_sensitive_to_sink":"block","on_forbidden_sequence":"require_approval"})"}});
}

TEST(FlowRecords, Refusals) {
  // Variant names are matched with their case, so Secret is refused although secret is valid.
  expect_failures<ToolLabelsMap>({
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"t":{"confidentiality":"Secret"}})", "unknown variant `Secret`, expected one of `public`, `internal`, `secret`"},
      {R"({"t":{"trust":"maybe"}})", "unknown variant `maybe`, expected `trusted` or `untrusted`"},
  });
  // A pair that is too short is refused with its length, 1 or 0. One that is too long fails
  // differently: two elements are read, and the third is then reported as trailing characters.
  expect_failures<FlowPolicy>({
      {R"({"forbidden_sequences":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"forbidden_sequences":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"forbidden_sequences":[["a","b","c"]]})", "trailing characters"},
      {R"({"forbidden_sequences":["ab"]})", "invalid type: string \"ab\", expected a tuple of size 2"},
  });
  // safe and mitigation have no default. In the object form key may be left out, as the second
  // input shows by failing only on mitigation. The positional form needs all five elements, with
  // null standing in for an unset key.
  expect_failures<FlowReport>({
      {R"({"violations":[]})", "missing field `safe`"},
      {R"({"safe":true,"violations":[{"kind":"sensitive_to_sink","actions":[],"explanation":"e"}]})",
       "missing field `mitigation`"},
      {R"({"safe":true,"violations":[["sensitive_to_sink",[],null,"e"]]})",
       "invalid length 4, expected struct FlowViolation with 5 elements"},
  });
  // An empty object yields the default policy, but null does not count as one.
  expect_failures<FlowGatePolicy>({{"null", "invalid type: unit value, expected struct FlowGatePolicy"}});
}

}  // namespace
}  // namespace kiv::verify
