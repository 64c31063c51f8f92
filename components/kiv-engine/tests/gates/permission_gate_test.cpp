/*
 * Exercises the permission gate, which sorts an action into a tier, derives a fingerprint from its
 * content and decides between allow, needs_approval and deny. The ledger is asked by fingerprint,
 * so a decision recorded for an operation applies again whenever the same operation returns. The
 * tests first pin the fingerprint text, then run the decision rules as a table with a fresh ledger
 * per case. The rest cover the JSON form of decisions and the calls that build, record and look up
 * approvals.
 */
#include "kiv/engine/gates/permission_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {
namespace permission_gate_test {

using Kind = PermissionDecision::Kind;
using ::testing::MatchesRegex;

ir::Action action_from(std::string_view json) { return kiv::json::read<ir::Action>(json); }

// This shell call is classified as full_access, whereas the plain "lint" call in the table below
// needs sandbox_edit. The fingerprint next to it leaves out the id.
constexpr std::string_view kubectl_json =
    R"({"id":"a1","type":"tool_call","tool":"shell","parameters":{"command":"kubectl get pods"}})";
constexpr std::string_view kubectl_fp = R"(tool_call|shell|{"command":"kubectl get pods"})";

// The time is a fixed text, since the decisions in these tests depend on the fingerprint, tier and
// decision, with the reviewer and reason quoted in the message.
ApprovalRecord record(std::string fingerprint, PermissionTier tier, ApprovalDecision decision,
                      std::string reviewer = "alice", std::string reason = "ok") {
  return ApprovalRecord{std::move(fingerprint), tier, decision, std::move(reviewer), std::move(reason),
                        std::nullopt, "2024-01-01T00:00:00+00:00"};
}

TEST(PermissionGateFingerprint, Table) {
  struct Case {
    std::string_view action_json;
    std::string_view fingerprint;
  };
  // A fingerprint is type, tool and parameters joined by bars. A missing tool becomes "-" while an
  // empty one stays empty, as in the last case, so the two remain distinct. Missing parameters
  // count as an empty object.
  const std::vector<Case> cases = {
      {R"({"type":"state_read"})", "state_read|-|{}"},
      {R"({"type":"assertion","parameters":{"key":"k"}})", R"(assertion|-|{"key":"k"})"},
      {R"({"type":"state_write","tool":"ignored","parameters":{"value":1,"key":"k"}})",
       R"(state_write|ignored|{"key":"k","value":1})"},
      {kubectl_json, kubectl_fp},
      // Nested objects sorted, arrays kept in order, numbers by class.
      {R"({"type":"tool_call","tool":"t","parameters":{"b":{"z":1,"a":[3,1,{"y":-2,"x":2.5}]},"a":true}})",
       R"(tool_call|t|{"a":true,"b":{"a":[3,1,{"x":2.5,"y":-2}],"z":1}})"},
      // Escapes: quote, backslash, short control escapes, other controls as \u00xx; slash and
      // non-ASCII as themselves.
      {R"({"type":"tool_call","tool":"t","parameters":{"p":"a\"b\\c\n\t\r\b\f\u0001/\u00e9"}})",
       "tool_call|t|{\"p\":\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001/\xc3\xa9\"}"},
      // Keys are sorted by bytes: upper case before lower case.
      {R"({"type":"tool_call","tool":"t","parameters":{"b":1,"B":2,"a":3}})", R"(tool_call|t|{"B":2,"a":3,"b":1})"},
      {"{\"type\":\"tool_call\",\"tool\":\"t\",\"parameters\":{\"\xc3\xa9\":1,\"z\":{\"\xc3\xa9\":2,\"z\":3}}}",
       "tool_call|t|{\"z\":{\"z\":3,\"\xc3\xa9\":2},\"\xc3\xa9\":1}"},
      {R"({"type":"tool_call","tool":"","parameters":{}})", "tool_call||{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operation_fingerprint(action_from(c.action_json)), c.fingerprint) << c.action_json;
  }
}

TEST(PermissionGateFingerprint, IgnoresActionIdAndParameterOrder) {
  const ir::Action a = action_from(R"({"id":"one","type":"tool_call","tool":"t","parameters":{"x":1,"y":[1,2]}})");
  const ir::Action b = action_from(R"({"id":"two","type":"tool_call","tool":"t","parameters":{"y":[1,2],"x":1}})");
  EXPECT_EQ(operation_fingerprint(a), operation_fingerprint(b));
  // Has the same id as the first action but its array is turned round. Object members are sorted
  // while array order carries meaning, so this is a different operation and needs its own
  // approval.
  const ir::Action c = action_from(R"({"id":"one","type":"tool_call","tool":"t","parameters":{"x":1,"y":[2,1]}})");
  EXPECT_NE(operation_fingerprint(a), operation_fingerprint(c));
}

TEST(PermissionGateEvaluate, Table) {
  struct Case {
    std::string_view name;
    std::string_view action_json;
    PermissionTier granted;
    // Written to the ledger in this order, so with two records for one fingerprint the second
    // decides.
    std::vector<ApprovalRecord> ledger;
    // Holds kind, required tier, granted tier, fingerprint and reason. An allow leaves the last
    // two empty, and a deny has no granted tier.
    PermissionDecision expected;
  };
  const std::string read_fp = R"(state_read|-|{"key":"k"})";
  const std::string write_fp = R"(state_write|-|{"key":"k","value":1})";
  const std::string lint_fp = "tool_call|lint|{}";
  const std::string fp(kubectl_fp);
  const auto RO = PermissionTier::read_only;
  const auto SE = PermissionTier::sandbox_edit;
  const auto FA = PermissionTier::full_access;
  // A recorded rejection denies even what the tier would permit, as with the read under read_only.
  // An approval allows the action whatever the session is granted, provided it was given for at
  // least the tier now required: one for full_access covers a sandbox_edit call, but one for
  // sandbox_edit does not cover a call now rated full_access. Without a usable record the tiers
  // decide, except that full_access asks for approval even in a full_access session.
  const std::vector<Case> cases = {
      {"read under read_only", R"({"type":"state_read","parameters":{"key":"k"}})", RO, {}, {Kind::allow, RO, RO, "", ""}},
      {"write under read_only", R"({"type":"state_write","parameters":{"key":"k","value":1}})", RO, {},
       {Kind::needs_approval, SE, RO, write_fp, "action requires sandbox_edit but session is granted only read_only"}},
      {"write under sandbox_edit", R"({"type":"state_write","parameters":{"key":"k","value":1}})", SE, {},
       {Kind::allow, SE, SE, "", ""}},
      {"full_access call under full_access", kubectl_json, FA, {},
       {Kind::needs_approval, FA, FA, fp, "full_access actions require human approval before execution"}},
      {"full_access call under read_only", kubectl_json, RO, {},
       {Kind::needs_approval, FA, RO, fp, "full_access actions require human approval before execution"}},
      {"plain tool call under full_access", R"({"type":"tool_call","tool":"lint"})", FA, {}, {Kind::allow, SE, FA, "", ""}},
      {"approved full_access runs under read_only", kubectl_json, RO,
       {record(fp, FA, ApprovalDecision::approved)}, {Kind::allow, FA, RO, "", ""}},
      {"approval at a higher tier still counts", R"({"type":"tool_call","tool":"lint"})", RO,
       {record(lint_fp, FA, ApprovalDecision::approved)}, {Kind::allow, SE, RO, "", ""}},
      {"reclassified since approval", kubectl_json, FA, {record(fp, SE, ApprovalDecision::approved)},
       {Kind::needs_approval, FA, FA, fp,
        "operation reclassified sandbox_edit \u2192 full_access since it was approved; re-approval required"}},
      {"rejected under full_access", kubectl_json, FA,
       {record(fp, FA, ApprovalDecision::rejected, "ops-review", "too risky")},
       {Kind::deny, FA, std::nullopt, fp, "previously rejected by ops-review (too risky)"}},
      {"rejected read under read_only", R"({"type":"state_read","parameters":{"key":"k"}})", RO,
       {record(read_fp, RO, ApprovalDecision::rejected, "bob", "no")},
       {Kind::deny, RO, std::nullopt, read_fp, "previously rejected by bob (no)"}},
      {"latest record decides", kubectl_json, RO,
       {record(fp, FA, ApprovalDecision::rejected, "x", "y"), record(fp, FA, ApprovalDecision::approved)},
       {Kind::allow, FA, RO, "", ""}},
      {"record of another operation is ignored", kubectl_json, FA,
       {record(lint_fp, FA, ApprovalDecision::approved)},
       {Kind::needs_approval, FA, FA, fp, "full_access actions require human approval before execution"}},
  };
  // One gate serves all cases although it is granted read_only, because evaluate_permission takes
  // the granted tier and the ledger as arguments. The lint call is allowed under full_access,
  // which the gate's own tier would not permit.
  const PermissionGate gate = new_permission_gate(PermissionTier::read_only);
  for (const Case& c : cases) {
    // Starts empty for each case, so no approval or rejection carries over into the next one.
    ApprovalLedger ledger = new_in_memory_ledger();
    for (const ApprovalRecord& r : c.ledger) write_approval_record(ledger, r);
    EXPECT_EQ(evaluate_permission(gate, action_from(c.action_json), c.granted, ledger), c.expected) << c.name;
  }
}

TEST(PermissionGateEvaluate, GateOwnTierAndLedger) {
  PermissionGate gate = new_permission_gate(PermissionTier::sandbox_edit);
  // The defaults of a new gate: approval is asked for from full_access upwards, there are no extra
  // classifier rules, and the ledger lives in memory without a path.
  EXPECT_EQ(gate.approval_threshold, PermissionTier::full_access);
  EXPECT_TRUE(gate.classifier.rules.empty());
  EXPECT_FALSE(gate.ledger.path.has_value());
  EXPECT_TRUE(gate.ledger.records.empty());

  const ir::Action write = action_from(R"({"type":"state_write","parameters":{"key":"k"}})");
  // The write needs sandbox_edit, which equals the gate's own tier, so it passes without a record.
  EXPECT_EQ(evaluate_with_gate(gate, write).kind, Kind::allow);

  ApprovalLedger ledger = new_in_memory_ledger();
  // The key must come from operation_fingerprint on the same action. A record under different text
  // would not be found and the write would still be allowed.
  write_approval_record(ledger, record(operation_fingerprint(write), PermissionTier::sandbox_edit,
                                       ApprovalDecision::rejected, "carol", "frozen"));
  // The gate is moved in and the returned one assigned back, so the variable is usable again
  // afterwards. The moved ledger should not be used after this point.
  gate = attach_ledger(std::move(gate), std::move(ledger));
  // The same action and tier as before now give deny. The attached ledger is the one thing that
  // changed.
  const PermissionDecision d = evaluate_with_gate(gate, write);
  EXPECT_EQ(d.kind, Kind::deny);
  EXPECT_EQ(d.reason, "previously rejected by carol (frozen)");
}

TEST(PermissionGateDecisionJson, MembersInTableOrder) {
  // The kind is written under the name "decision". Fingerprint and reason, empty for an allow, are
  // left out of the text and not written as empty strings.
  EXPECT_EQ(kiv::json::write(PermissionDecision{Kind::allow, PermissionTier::sandbox_edit,
                                                PermissionTier::full_access, "", ""}),
            R"({"decision":"allow","required":"sandbox_edit","granted":"full_access"})");
  EXPECT_EQ(kiv::json::write(PermissionDecision{Kind::needs_approval, PermissionTier::full_access,
                                                PermissionTier::read_only, "tool_call|x|{\"a\":1}", "why"}),
            R"({"decision":"needs_approval","required":"full_access","granted":"read_only",)"
            R"("fingerprint":"tool_call|x|{\"a\":1}","reason":"why"})");
  // A deny has no granted tier, and that member is left out and not written as null.
  EXPECT_EQ(kiv::json::write(PermissionDecision{Kind::deny, PermissionTier::read_only, std::nullopt, "fp", "no"}),
            R"({"decision":"deny","required":"read_only","fingerprint":"fp","reason":"no"})");
}

TEST(PermissionGateRecord, ApprovalAndRejectionStoreTheClassifiedOperation) {
  // Being granted read_only does not stop this gate from recording a full_access approval: the
  // session's tier limits what runs, not what a reviewer may decide.
  PermissionGate gate = new_permission_gate(PermissionTier::read_only);
  const ir::Action call = action_from(kubectl_json);

  const ApprovalRecord approved = record_approval(gate, call, "alice", "needed for rollout", std::string("ticket-7"));
  EXPECT_EQ(approved.fingerprint, kubectl_fp);
  // The tier comes from classifying the action and not from the gate's read_only grant. Storing it
  // is what later lets the gate notice that an operation has been reclassified.
  EXPECT_EQ(approved.required_tier, PermissionTier::full_access);
  EXPECT_EQ(approved.decision, ApprovalDecision::approved);
  EXPECT_EQ(approved.reviewer, "alice");
  EXPECT_EQ(approved.reason, "needed for rollout");
  EXPECT_EQ(approved.evidence, std::optional<std::string>("ticket-7"));
  // The time has the offset +00:00 and either no fraction or one of 3, 6 or 9 digits, so code that
  // reads it must not assume a fixed length.
  EXPECT_THAT(approved.decided_at,
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\+00:00)"));
  // The approval just recorded is already in the gate's own ledger, so the full_access call is
  // allowed under read_only without attaching anything.
  EXPECT_EQ(evaluate_with_gate(gate, call).kind, Kind::allow);

  // Reverses the approval above. As both share one fingerprint, the newer record takes its place
  // and the next evaluation denies the call.
  const ApprovalRecord rejected = record_rejection(gate, call, "bob", "changed my mind");
  EXPECT_EQ(rejected.decision, ApprovalDecision::rejected);
  EXPECT_EQ(rejected.evidence, std::nullopt);
  const PermissionDecision d = evaluate_with_gate(gate, call);
  EXPECT_EQ(d.kind, Kind::deny);
  EXPECT_EQ(d.reason, "previously rejected by bob (changed my mind)");

  // Goes through the same classification and fingerprint steps as recording, but stops short of
  // the ledger, which makes it usable for preparing a record without putting it into force.
  const ApprovalRecord built = build_approval_record(gate, action_from(R"({"type":"state_read"})"),
                                                     ApprovalDecision::approved, "r", "why");
  EXPECT_EQ(built.fingerprint, "state_read|-|{}");
  EXPECT_EQ(built.required_tier, PermissionTier::read_only);
  EXPECT_EQ(lookup_approval(gate.ledger, "state_read|-|{}"), nullptr);  // building records nothing
}

TEST(PermissionGateRecord, ForFingerprintTakesAnyKeyUnchecked) {
  PermissionGate gate = new_permission_gate(PermissionTier::full_access);
  // The caller supplies the fingerprint and tier, so no action is classified. An empty string is
  // stored like other keys, and the lookup below finds it.
  const ApprovalRecord r = record_for_fingerprint(gate, "", PermissionTier::read_only, ApprovalDecision::rejected,
                                                  "ops", "empty key");
  EXPECT_EQ(r.fingerprint, "");
  const ApprovalRecord* found = lookup_approval(gate.ledger, "");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, r);
  // Keys are not trimmed, so a single space does not match the empty key.
  EXPECT_EQ(lookup_approval(gate.ledger, " "), nullptr);

  // This overload takes the ledger directly and not the gate. It lets approvals for keys that do
  // not describe an operation, here an intent violation, share the same ledger.
  record_for_fingerprint(gate.ledger, "intent:tool:a1:shell", PermissionTier::full_access,
                         ApprovalDecision::approved, "ops", "fine");
  EXPECT_NE(lookup_approval(gate.ledger, "intent:tool:a1:shell"), nullptr);
  // Matching is case-sensitive: the upper-case prefix makes it a different key with no record.
  EXPECT_EQ(lookup_approval(gate.ledger, "INTENT:tool:a1:shell"), nullptr);
}

}  // namespace
}  // namespace kiv::engine
