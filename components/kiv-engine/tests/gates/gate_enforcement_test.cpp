/*
 * Exercises the step that combines a gate's decision with the approval ledger to give a final
 * verdict. Violations a gate has already blocked stay blocked. Those needing approval are turned
 * into a fingerprint and looked up: approved ones drop out, rejected ones join the blocked list,
 * and the rest stay pending. The first tests pin the fingerprint text, the two tables build on
 * those strings to seed ledgers, and the JSON tests fix how decisions are read and results
 * written.
 */
#include "kiv/engine/gates/gate_enforcement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::engine {
namespace gate_enforcement_test {

using IK = IntentViolationKind;
using FK = FlowViolationKind;

// Fixes tool_influenced to false and the explanation to one text. Neither shows up in the
// fingerprint, but both take part when the tables compare whole results.
IntentViolation iv(std::string action, IK kind, std::string detail) {
  return IntentViolation{std::move(action), kind, std::move(detail), false, "explained"};
}
FlowViolation fv(FK kind, std::vector<std::string> actions, std::optional<std::string> key = std::nullopt) {
  return FlowViolation{kind, std::move(actions), std::move(key), "explained", "mitigated"};
}

// Writes the pairs in list order, so when a fingerprint appears twice the later decision is the
// one a lookup finds. The tier, reviewer and time are fixed because these tables vary the decision
// alone.
ApprovalLedger ledger_with(const std::vector<std::pair<std::string, ApprovalDecision>>& decisions) {
  ApprovalLedger ledger = new_in_memory_ledger();
  for (const auto& [fp, decision] : decisions) {
    write_approval_record(ledger, ApprovalRecord{fp, PermissionTier::full_access, decision, "ops", "because",
                                                 std::nullopt, "t"});
  }
  return ledger;
}

TEST(GateEnforcementFingerprint, IntentKindsAndRawTexts) {
  // The kind is shortened to target, tool or capability, followed by the action and then the
  // detail.
  EXPECT_EQ(intent_approval_fingerprint(iv("a2", IK::target_out_of_intent, "/etc/hosts")), "intent:target:a2:/etc/hosts");
  EXPECT_EQ(intent_approval_fingerprint(iv("a1", IK::tool_out_of_intent, "shell")), "intent:tool:a1:shell");
  EXPECT_EQ(intent_approval_fingerprint(iv("a3", IK::forbidden_capability, "network")), "intent:capability:a3:network");
  // Colons inside the action or detail are copied through unescaped, so a fingerprint has to be
  // compared as a whole string and cannot be split back into its parts at colons.
  EXPECT_EQ(intent_approval_fingerprint(iv("a:b", IK::target_out_of_intent, "http://x:80")),
            "intent:target:a:b:http://x:80");
}

TEST(GateEnforcementFingerprint, FlowSortsActionsAndEndsInColonWithoutKey) {
  // Actions are sorted before joining, and a name that is a prefix of another comes first: b, a1,
  // a becomes a,a1,b.
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::sensitive_to_sink, {"b", "a1", "a"}, std::string("secrets/db"))),
            "flow:sensitive_to_sink:a,a1,b:secrets/db");
  // Both orders of s1 and s2 give one fingerprint, so an approval given for one order also covers
  // the other. The final colon stays even though there is no key after it.
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::forbidden_sequence, {"s2", "s1"})), "flow:forbidden_sequence:s1,s2:");
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::forbidden_sequence, {"s1", "s2"})), "flow:forbidden_sequence:s1,s2:");
  // Byte order: upper case sorts before lower case.
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::sensitive_to_sink, {"b", "B"})), "flow:sensitive_to_sink:B,b:");
  // Bytes compare as unsigned values: z is 0x7a and the accented letter starts with 0xc3, so z
  // comes first. A signed comparison would turn this order around.
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::sensitive_to_sink, {"\xc3\xa9", "z"})), "flow:sensitive_to_sink:z,\xc3\xa9:");
  // With no actions and no key both parts are empty, which leaves two colons in a row.
  EXPECT_EQ(flow_approval_fingerprint(fv(FK::sensitive_to_sink, {})), "flow:sensitive_to_sink::");

  // The violation's own list keeps its order.
  FlowEnforcement result = enforce_flow_gate(FlowGateDecision{FlowGateAction::require_approval, {},
                                                              {fv(FK::forbidden_sequence, {"s2", "s1"})}, ""},
                                             new_in_memory_ledger());
  // Stops the test here if the list is empty, since the next line indexes its first element.
  ASSERT_EQ(result.pending.size(), 1u);
  EXPECT_EQ(std::get<FlowViolation>(result.pending[0].violation).actions, (std::vector<std::string>{"s2", "s1"}));
}

TEST(GateEnforcementIntent, Table) {
  // Used in the blocked list of a decision, so it needs no fingerprint of its own: it is refused
  // without an approval being sought.
  const IntentViolation hard = iv("a0", IK::forbidden_capability, "exfiltrate");
  const IntentViolation v1 = iv("a1", IK::tool_out_of_intent, "shell");
  const IntentViolation v2 = iv("a2", IK::target_out_of_intent, "/etc/hosts");
  const std::string fp1 = "intent:tool:a1:shell";
  const std::string fp2 = "intent:target:a2:/etc/hosts";
  const auto A = ApprovalDecision::approved;
  const auto R = ApprovalDecision::rejected;

  struct Case {
    std::string name;
    IntentGateDecision decision;
    ApprovalLedger ledger;
    // Compared as a whole, so a case fails on a wrong flag, a wrong list order or a wrong reason
    // text alike.
    IntentEnforcement expected;
  };
  std::vector<Case> cases;
  // The verdict follows from the two lists and not from the action field. With both empty, a
  // decision marked block still commits, and its own reason is replaced by the standard text.
  cases.push_back({"nothing to enforce, whatever the action says",
                   {IntentGateAction::block, {}, {}, "blocked by policy"},
                   new_in_memory_ledger(),
                   {true, {}, {}, "no out-of-intent actions require action \u2014 may commit"}});
  // Nothing is refused here, yet commit is false: a pending violation is enough to hold the commit
  // back. Pending entries keep the order of the decision's list.
  cases.push_back({"empty ledger leaves every violation pending",
                   {IntentGateAction::require_approval, {}, {v1, v2}, ""},
                   new_in_memory_ledger(),
                   {false, {}, {{fp1, v1}, {fp2, v2}}, "2 out-of-intent action(s) await human approval"}});
  // An approved violation is reported in neither list, so the result is the same as if it had
  // never been raised.
  cases.push_back({"approved violation vanishes",
                   {IntentGateAction::require_approval, {}, {v1}, ""},
                   ledger_with({{fp1, A}}),
                   {true, {}, {}, "no out-of-intent actions require action \u2014 may commit"}});
  // The count in the reason covers both sources: one hard block plus one rejected violation makes
  // 2, and the rejected one is placed after the hard one.
  cases.push_back({"rejected violation joins blocked after the hard blocks",
                   {IntentGateAction::block, {hard}, {v1}, ""},
                   ledger_with({{fp1, R}}),
                   {false, {hard, v1}, {}, "blocked: 2 out-of-intent action(s) refused (0 pending approval)"}});
  // As soon as something is blocked, the "blocked" wording wins over the "await" wording, and the
  // pending number moves into the parentheses: 1 refused, 2 pending.
  cases.push_back({"one blocked and two pending",
                   {IntentGateAction::block, {hard}, {v1, v2}, ""},
                   new_in_memory_ledger(),
                   {false, {hard}, {{fp1, v1}, {fp2, v2}}, "blocked: 1 out-of-intent action(s) refused (2 pending approval)"}});
  cases.push_back({"mixed: approved, rejected",
                   {IntentGateAction::require_approval, {}, {v1, v2}, ""},
                   ledger_with({{fp1, A}, {fp2, R}}),
                   {false, {v2}, {}, "blocked: 1 out-of-intent action(s) refused (0 pending approval)"}});
  // The rejection is written first and the approval second under the same fingerprint, so the
  // approval replaces it and the commit goes through.
  cases.push_back({"latest record decides",
                   {IntentGateAction::require_approval, {}, {v1}, ""},
                   ledger_with({{fp1, R}, {fp1, A}}),
                   {true, {}, {}, "no out-of-intent actions require action \u2014 may commit"}});
  // Violations are not merged by fingerprint. Two equal ones give two pending entries and count as
  // 2, although a single ledger record would settle both, as the next case shows.
  cases.push_back({"same fingerprint twice: both pending",
                   {IntentGateAction::require_approval, {}, {v1, v1}, ""},
                   new_in_memory_ledger(),
                   {false, {}, {{fp1, v1}, {fp1, v1}}, "2 out-of-intent action(s) await human approval"}});
  cases.push_back({"same fingerprint twice: one rejection refuses both",
                   {IntentGateAction::require_approval, {}, {v1, v1}, ""},
                   ledger_with({{fp1, R}}),
                   {false, {v1, v1}, {}, "blocked: 2 out-of-intent action(s) refused (0 pending approval)"}});
  // The prefix is part of the key and the match is exact. Neither an approval starting with
  // "flow:" nor one without the "intent:" prefix is found, so the violation stays pending.
  cases.push_back({"a flow fingerprint never clears an intent violation",
                   {IntentGateAction::require_approval, {}, {v1}, ""},
                   ledger_with({{"flow:tool:a1:shell", A}, {"tool:a1:shell", A}}),
                   {false, {}, {{fp1, v1}}, "1 out-of-intent action(s) await human approval"}});

  for (const Case& c : cases) {
    EXPECT_EQ(enforce_intent_gate(c.decision, c.ledger), c.expected) << c.name;
  }
}

TEST(GateEnforcementFlow, Table) {
  const FlowViolation hard = fv(FK::sensitive_to_sink, {"r1", "s1"}, std::string("creds"));
  // The actions are listed as b, a while fp1 below has them as a,b, so each case that uses fp1
  // also depends on the sorting.
  const FlowViolation v1 = fv(FK::forbidden_sequence, {"b", "a"});
  const FlowViolation v2 = fv(FK::sensitive_to_sink, {"x"}, std::string("k"));
  const std::string fp1 = "flow:forbidden_sequence:a,b:";
  const std::string fp2 = "flow:sensitive_to_sink:x:k";
  const auto A = ApprovalDecision::approved;
  const auto R = ApprovalDecision::rejected;

  struct Case {
    std::string name;
    FlowGateDecision decision;
    ApprovalLedger ledger;
    FlowEnforcement expected;
  };
  std::vector<Case> cases;
  cases.push_back({"clear", {FlowGateAction::allow, {}, {}, ""}, new_in_memory_ledger(),
                   {true, {}, {}, "no flow hazards require action \u2014 may proceed"}});
  cases.push_back({"awaiting", {FlowGateAction::require_approval, {}, {v1, v2}, ""}, ledger_with({}),
                   {false, {}, {{fp1, v1}, {fp2, v2}}, "2 flow hazard(s) await human approval"}});
  // The approval is stored under the sorted fingerprint and still matches a violation that lists b
  // before a.
  cases.push_back({"approved by either action order", {FlowGateAction::require_approval, {}, {v1}, ""},
                   ledger_with({{fp1, A}}), {true, {}, {}, "no flow hazards require action \u2014 may proceed"}});
  // v1 has no record and stays pending, while v2 is rejected and moves behind the hard block. That
  // gives 2 refused and 1 pending, even though v2 came second in the approval list.
  cases.push_back({"blocked with pending", {FlowGateAction::block, {hard}, {v1, v2}, ""}, ledger_with({{fp2, R}}),
                   {false, {hard, v2}, {{fp1, v1}}, "blocked: 2 flow hazard(s) refused (1 pending approval)"}});
  // The rest of the text equals fp1 and just the prefix differs, which is enough to keep an intent
  // approval from clearing a flow hazard.
  cases.push_back({"intent approval never matches", {FlowGateAction::require_approval, {}, {v1}, ""},
                   ledger_with({{"intent:forbidden_sequence:a,b:", A}}),
                   {false, {}, {{fp1, v1}}, "1 flow hazard(s) await human approval"}});
  for (const Case& c : cases) {
    EXPECT_EQ(enforce_flow_gate(c.decision, c.ledger), c.expected) << c.name;
  }
}

TEST(GateEnforcementJson, ResultsAreWrittenInFieldOrder) {
  const IntentViolation v = IntentViolation{"a1", IK::tool_out_of_intent, "shell", true, "not asked for"};
  IntentEnforcement intent = enforce_intent_gate(
      IntentGateDecision{IntentGateAction::require_approval, {}, {v}, "x"}, new_in_memory_ledger());
  // Compares the exact text, so renaming or reordering a field breaks this test. The violation is
  // nested directly, with no tag saying whether it is an intent or a flow violation.
  EXPECT_EQ(kiv::json::write(intent),
            R"({"commit":false,"blocked":[],"pending":[{"fingerprint":"intent:tool:a1:shell","violation":)"
            R"({"action":"a1","kind":"tool_out_of_intent","detail":"shell","tool_influenced":true,"explanation":"not asked for"}}],)"
            R"("reason":"1 out-of-intent action(s) await human approval"})");

  FlowEnforcement flow = enforce_flow_gate(
      FlowGateDecision{FlowGateAction::block, {fv(FK::forbidden_sequence, {"b", "a"})}, {}, ""}, new_in_memory_ledger());
  // The absent key is left out of the blocked entry and not written as null, and the actions
  // appear in their given order. The last literal needs the j delimiter because its text contains
  // a parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(kiv::json::write(flow),
            R"({"allow":false,"blocked":[{"kind":"forbidden_sequence","actions":["b","a"],"explanation":"explained",)"
            R"j("mitigation":"mitigated"}],"pending":[],"reason":"blocked: 1 flow hazard(s) refused (0 pending approval)"})j");
}

TEST(GateEnforcementJson, DecisionsReadFromTheirJsonForms) {
  // The members come in a different order from the one used for writing, which shows that the
  // object form is matched by name.
  const IntentGateDecision intent = kiv::json::read<IntentGateDecision>(
      R"({"reason":"r","needs_approval":[{"action":"a2","kind":"target_out_of_intent","detail":"/etc/hosts",)"
      R"("tool_influenced":false,"explanation":"e"}],"blocked":[],"action":"require_approval"})");
  EXPECT_EQ(intent.action, IntentGateAction::require_approval);
  ASSERT_EQ(intent.needs_approval.size(), 1u);
  EXPECT_EQ(intent_approval_fingerprint(intent.needs_approval[0]), "intent:target:a2:/etc/hosts");

  // Every member of a violation is required.
  EXPECT_THROW(kiv::json::read<IntentViolation>(R"({"action":"a","kind":"tool_out_of_intent","detail":"d","explanation":"e"})"),
               kiv::json::Error);
  // Here the reason is missing, so a decision is refused as well when one of its own members is
  // absent, even with both lists empty.
  EXPECT_THROW(kiv::json::read<IntentGateDecision>(R"({"action":"allow","blocked":[],"needs_approval":[]})"),
               kiv::json::Error);

  // A flow key may be absent or null, and the array form carries it as null.
  const FlowGateDecision flow = kiv::json::read<FlowGateDecision>(
      R"({"action":"block","blocked":[["forbidden_sequence",["b","a"],null,"e","m"]],)"
      R"("needs_approval":[{"kind":"sensitive_to_sink","actions":["x"],"key":"k","explanation":"e","mitigation":"m"}],"reason":""})");
  // This entry was given as an array, whose places stand for kind, actions, key, explanation and
  // mitigation in that order.
  ASSERT_EQ(flow.blocked.size(), 1u);
  EXPECT_EQ(flow.blocked[0].key, std::nullopt);
  EXPECT_EQ(flow_approval_fingerprint(flow.needs_approval[0]), "flow:sensitive_to_sink:x:k");
  // With four elements the array has no place for the key. Position is all that identifies a value
  // in this form, so the key cannot be skipped as it can in an object.
  EXPECT_THROW(kiv::json::read<FlowViolation>(R"(["forbidden_sequence",["b","a"],"e","m"])"), kiv::json::Error);
  // The absent key is allowed here; what makes the read fail is the kind "leak", which is not a
  // known value.
  EXPECT_THROW(kiv::json::read<FlowViolation>(R"({"kind":"leak","actions":[],"explanation":"e","mitigation":"m"})"),
               kiv::json::Error);
}

}  // namespace
}  // namespace kiv::engine
