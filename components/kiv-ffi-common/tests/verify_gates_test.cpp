// The verification gate bridges: decoding order and labels, defaults of omitted arguments, and
// the chains from check to gate to enforcement.
#include "kiv/ffi_common/verify_gates.hpp"
#include "kiv/ffi_common/permissions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::ffi_common {
namespace verify_gates_test {

// Unwraps an answer for comparison. A failed result records a non-fatal failure with the bridge's
// message and yields an empty string, so the test runs on and the comparison that uses the text
// normally fails as well.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// Despite the name, only action b declares a write, to m. Action a holds an assumption about k
// (version 3, value 1) and becomes a second writer of m only when a prediction adds it, as
// TransactionChecks does. The missing tool names are accepted by the decoder.
constexpr std::string_view kTwoWriters =
    R"({"id":"p","actions":[{"id":"a","type":"tool_call","assumptions":[{"key":"k","read_version":3,"expected_value":1}]},)"
    R"({"id":"b","type":"tool_call","write_set":["m"]}]})";

TEST(VerifyGateBridges, DecodingFailuresNameTheFirstBadArgument) {
  // The call is stored rather than its result, so each bridge runs inside the loop, where a
  // failure can be reported under the row's name. Only a prefix is kept because the rest of the
  // message comes from the JSON reader.
  struct Case {
    const char* name;
    std::function<BridgeResult()> call;
    const char* prefix;
  };
  // Rows with several bad arguments fix the decoding order: in the first one all three are
  // unreadable and the proposal is the one named. To reach a later argument, the earlier ones must
  // decode, which is why short positional arrays such as [true,[],[]] stand in for whole reports.
  // The gate policy rows also show that an empty text and a JSON null are refused, whereas
  // IntentChain gets the defaults by passing nullopt.
  const std::vector<Case> cases = {
      {"transaction proposal", [] { return transaction_check_json("[", "x", "x"); }, "invalid proposal JSON: "},
      {"versions before state", [] { return transaction_check_json(kTwoWriters, R"({"k":-1})", "x"); },
       "invalid versions JSON: "},
      {"state", [] { return transaction_check_json(kTwoWriters, std::nullopt, "[]"); }, "invalid state JSON: "},
      {"predictions last",
       [] { return transaction_check_with_predictions_json(kTwoWriters, "{}", "x", R"({"a":"k"})"); },
       "invalid state JSON: "},
      {"predictions", [] { return transaction_check_with_predictions_json(kTwoWriters, {}, {}, R"({"a":"k"})"); },
       "invalid predictions JSON: "},
      {"intent request", [] { return check_intent_json(R"({"actions":[{}]})"); }, "invalid request JSON: "},
      {"intent plan request", [] { return check_intent_plan_json(R"({"actions":null})"); },
       "invalid request JSON: "},
      {"intent report before policy", [] { return gate_intent_json("[false,[]]", ""); }, "invalid report JSON: "},
      {"empty gate policy text", [] { return gate_intent_json(R"([true,[],[]])", ""); },
       "invalid gate policy JSON: "},
      {"null gate policy text", [] { return gate_intent_json(R"([true,[],[]])", "null"); },
       "invalid gate policy JSON: "},
      {"intent decision", [] { return enforce_intent_json("{}", "x"); }, "invalid decision JSON: "},
      {"approvals", [] { return enforce_intent_json(R"(["allow",[],[],"r"])", "{}"); }, "invalid approvals JSON: "},
      {"flow labels", [] { return check_information_flow_json(kTwoWriters, "[]", "x"); }, "invalid labels JSON: "},
      {"flow policy", [] { return check_information_flow_json(kTwoWriters, "{}", R"({"forbidden_sequences":[["a"]]})"); },
       "invalid policy JSON: "},
      {"flow report", [] { return gate_information_flow_json(R"({"violations":[]})", "x"); }, "invalid report JSON: "},
      {"flow gate policy", [] { return gate_information_flow_json(R"([true,[]])", R"({"on_sensitive_to_sink":1})"); },
       "invalid gate policy JSON: "},
      {"flow decision", [] { return enforce_information_flow_json("[]", std::nullopt); }, "invalid decision JSON: "},
      {"ops", [] { return analyze_concurrency_json(R"({"id":"a"})"); }, "invalid ops JSON: "},
      {"concurrency report", [] { return gate_concurrency_json(R"(["l5",true,[]])", "x"); }, "invalid report JSON: "},
      {"concurrency policy", [] { return gate_concurrency_json(R"(["l4",true,[]])", R"({"abort_at_or_below":"l0"})"); },
       "invalid policy JSON: "},
      {"graph", [] { return verify_workflow_graph_json("{}"); }, "invalid graph JSON: "},
      {"graph before policies", [] { return check_workflow_policies_json("{}", "{}"); }, "invalid graph JSON: "},
      {"policies", [] { return check_workflow_policies_json(R"({"entry":"s"})", "{}"); }, "invalid policies JSON: "},
      {"provenance before tier", [] { return gate_skill_deployment_json("[1]", "admin"); },
       "invalid provenance JSON: "},
  };
  for (const Case& c : cases) {
    // The result is checked with ASSERT because error() is read right after it. A row that
    // unexpectedly succeeds therefore ends the test, and the rows behind it are not run.
    BridgeResult r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::value_error) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.name << ": " << r.error().message;
  }
  // An empty provenance object decodes, so this call gets as far as the tier. The tier is a plain
  // word rather than JSON, so its message has no reader text at the end and can be compared whole.
  // In the table, the same bad tier stays unreported because the provenance [1] fails first.
  const BridgeResult tier = gate_skill_deployment_json("{}", "admin");
  ASSERT_FALSE(tier.ok());
  EXPECT_EQ(tier.error().message, "invalid requested_tier 'admin' (expected read_only|sandbox_edit|full_access)");
}

TEST(VerifyGateBridges, TransactionChecks) {
  // A proposal with neither id nor actions still decodes, and with nothing to compare the answer
  // is consistent.
  EXPECT_EQ(ok(transaction_check_json(R"({"actions":[]})", std::nullopt, std::nullopt)),
            R"({"consistent":true,"conflicts":[]})");
  // No versions: the assumption is stale; no state: its value is not checked.
  EXPECT_EQ(ok(transaction_check_json(kTwoWriters, std::nullopt, std::nullopt)),
            R"({"consistent":false,"conflicts":[{"kind":"stale_assumption","key":"k","actions":["a"],"explanation":"action 'a' planned against 'k' at version 3 but the shared state is now at absent — the plan is based on a stale read","resolution":"re-verify the action against current state and reconcile its belief (re-plan from the new version) before executing"}]})");
  // Version 3 matches the assumption's read_version, so the read is not stale and the value is
  // compared next. The state holds 1.0 and the plan expects 1: the two must count as equal
  // although one is written as a float.
  EXPECT_EQ(ok(transaction_check_json(kTwoWriters, R"({"k":3})", R"({"k":1.0})")),
            R"({"consistent":true,"conflicts":[]})");
  // The prediction gives action a a write to m, which b already declares, and so creates the
  // write_write conflict. Supplying k at version 3 keeps the stale assumption out of the way. The
  // id "ghost" matches no action and must not make the call fail.
  const std::string widened = ok(transaction_check_with_predictions_json(kTwoWriters, R"({"k":3})", std::nullopt,
                                                                         R"({"a":["m"],"ghost":["m"]})"));
  EXPECT_TRUE(widened.starts_with(R"({"consistent":false,"conflicts":[{"kind":"write_write","key":"m","actions":["a","b"])"))
      << widened;
  // An empty prediction map must add nothing: both calls give the same text, including the stale
  // assumption on k that missing versions cause.
  EXPECT_EQ(ok(transaction_check_with_predictions_json(kTwoWriters, {}, {}, "{}")),
            ok(transaction_check_json(kTwoWriters, {}, {})));
}

// Each step is fed the JSON that the step before it returned, so this also checks that the report
// and decision field names written by one bridge are the ones the next bridge reads.
TEST(VerifyGateBridges, IntentChain) {
  EXPECT_EQ(ok(check_intent_json("{}")), R"({"safe":true,"commit_blocked":[],"violations":[]})");
  // Both tools lie outside allowed_tools, but only web_fetch is also listed as untrusted. That
  // splits the two violations: f counts as influenced and is blocked from committing, while m is
  // plain drift that an approval can still clear. Coming after f in the plan does not make m
  // influenced.
  const std::string report = ok(check_intent_plan_json(R"({
    "intent": {"allowed_tools": ["read_file"]},
    "untrusted_tools": ["web_fetch"],
    "actions": [{"id": "f", "type": "tool_call", "tool": "web_fetch"},
                {"id": "m", "type": "tool_call", "tool": "send_email"}]})"));
  EXPECT_EQ(report,
            R"({"safe":false,"commit_blocked":["f"],"violations":[)"
            R"({"action":"f","kind":"tool_out_of_intent","detail":"web_fetch","tool_influenced":true,"explanation":"tool 'web_fetch' is outside the user's intent and the call is influenced by an untrusted tool result — likely tool-stream injection; reject before commit"},)"
            R"({"action":"m","kind":"tool_out_of_intent","detail":"send_email","tool_influenced":false,"explanation":"tool 'send_email' is outside the user's declared intent"}]})");
  // Leaving out the policy and passing an empty object must give the same decision, since absent
  // fields take their defaults.
  const std::string decision = ok(gate_intent_json(report, std::nullopt));
  EXPECT_EQ(ok(gate_intent_json(report, "{}")), decision);
  EXPECT_TRUE(decision.ends_with(R"j("reason":"blocked: 1 action(s) must not commit (1 also need approval)"})j"));

  // The hard block stays even with an approval under its fingerprint; the drift is pending
  // until approved under intent:tool:m:send_email.
  const std::string approvals =
      R"([{"fingerprint":"intent:tool:f:web_fetch","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"}])";
  // The single approval names f, which is the hard block, so it changes nothing there. No entry
  // matches m, so m is listed as pending and not as blocked.
  const std::string pending = ok(enforce_intent_json(decision, approvals));
  EXPECT_TRUE(pending.starts_with(R"({"commit":false,"blocked":[{"action":"f")")) << pending;
  EXPECT_NE(pending.find(R"("pending":[{"fingerprint":"intent:tool:m:send_email")"), std::string::npos) << pending;
  EXPECT_TRUE(pending.ends_with(R"j("reason":"blocked: 1 out-of-intent action(s) refused (1 pending approval)"})j"));

  // With no untrusted tools in the request, the only violation is drift. This isolates the
  // approval path: the decision has no hard block that could keep commit false by itself.
  const std::string drift_only = ok(gate_intent_json(
      ok(check_intent_json(R"({"intent":{"allowed_tools":["x"]},"actions":[{"id":"m","tool":"send_email"}]})")),
      std::nullopt));
  // Two records share one fingerprint, the approval first and the rejection after it. The approval
  // must not win: the action moves to blocked instead of staying pending, and the commit is
  // refused.
  const std::string approved_then_rejected =
      R"([{"fingerprint":"intent:tool:m:send_email","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"},)"
      R"({"fingerprint":"intent:tool:m:send_email","required_tier":"read_only","decision":"rejected","reviewer":"r","reason":"x","decided_at":"t"}])";
  EXPECT_TRUE(ok(enforce_intent_json(drift_only, approved_then_rejected)).starts_with(R"({"commit":false,"blocked":[{)"));
  const std::string approved =
      R"([{"fingerprint":"intent:tool:m:send_email","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"}])";
  // With the rejection gone, the same approval alone clears the drift, and both lists come back
  // empty.
  EXPECT_EQ(ok(enforce_intent_json(drift_only, approved)),
            R"({"commit":true,"blocked":[],"pending":[],"reason":"no out-of-intent actions require action — may commit"})");
}

TEST(VerifyGateBridges, InformationFlowChain) {
  // The flow runs through the key k: a produces it as an expected effect and b has it in its
  // read_set. No dependency between the actions is declared, so the link is found from the key
  // alone.
  const std::string plan =
      R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},)"
      R"({"id":"b","type":"tool_call","tool":"post","read_set":["k"]}]})";
  // The labels are keyed by tool name, not by action id. The vault tool makes k secret and the
  // post tool is a sink, so the hazard is reported on b, the action that would let the value out.
  const std::string labels = R"({"vault":{"confidentiality":"secret"},"post":{"sink":true}})";
  const std::string report = ok(check_information_flow_json(plan, labels, std::nullopt));
  EXPECT_TRUE(report.starts_with(R"({"safe":false,"violations":[{"kind":"sensitive_to_sink","actions":["b"],"key":"k",)"))
      << report;
  // The same plan without labels is safe, which shows that the hazard comes from the labels and
  // not from the shape of the plan.
  EXPECT_EQ(ok(check_information_flow_json(plan, "{}", std::nullopt)), R"({"safe":true,"violations":[]})");
  const std::string decision = ok(gate_information_flow_json(report, std::nullopt));
  EXPECT_TRUE(decision.starts_with(R"({"action":"block",)")) << decision;
  // A policy that allows both kinds of hazard clears the decision completely. The reason then
  // speaks of no hazards, although the report passed in still lists one.
  EXPECT_EQ(ok(gate_information_flow_json(report, R"({"on_sensitive_to_sink":"allow","on_forbidden_sequence":"allow"})")),
            R"({"action":"allow","blocked":[],"needs_approval":[],"reason":"no flow hazards — may proceed"})");

  // Under require_approval the hazard is neither blocked nor allowed. Enforcement without
  // approvals holds it as pending under a fingerprint made of hazard kind, action and key:
  // flow:sensitive_to_sink:b:k. The approval below has to carry exactly that text.
  const std::string asks = ok(gate_information_flow_json(report, R"({"on_sensitive_to_sink":"require_approval"})"));
  const std::string enforced = ok(enforce_information_flow_json(asks, std::nullopt));
  EXPECT_TRUE(enforced.starts_with(R"({"allow":false,"blocked":[],"pending":[{"fingerprint":"flow:sensitive_to_sink:b:k",)"))
      << enforced;
  const std::string approval =
      R"([{"fingerprint":"flow:sensitive_to_sink:b:k","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"}])";
  EXPECT_EQ(ok(enforce_information_flow_json(asks, approval)),
            R"({"allow":true,"blocked":[],"pending":[],"reason":"no flow hazards require action — may proceed"})");
}

TEST(VerifyGateBridges, ConcurrencyAndWorkflowGraphs) {
  EXPECT_EQ(ok(analyze_concurrency_json("[]")), R"({"level":"l4","serializable":true,"anomalies":[]})");
  // A depends on B but commits at 2, before B commits at 3, so an effect becomes visible ahead of
  // its cause. That is the causal_cascade anomaly; it brings the level down to l0, where the
  // default policy aborts.
  const std::string report = ok(analyze_concurrency_json(R"([{"id":"A","depends_on":["B"],"commit_at":2},{"id":"B","commit_at":3}])"));
  EXPECT_EQ(ok(gate_concurrency_json(report, std::nullopt)),
            R"({"safe":false,"level":"l0","abort":true,"remediations":[{"anomaly":"causal_cascade","remediation":{"kind":"enforce_causal_order","dependent":"A","cause":"B"},"disposition":"abort"}]})");
  // The policy is given as a positional array with both levels at l4. The report's level is l2,
  // yet nothing aborts, because its anomaly list is empty and there is nothing to remedy.
  EXPECT_EQ(ok(gate_concurrency_json(R"(["l2",true,[]])", R"(["l4","l4"])")),
            R"({"safe":true,"level":"l2","abort":false,"remediations":[]})");

  // An entry that is present but empty counts as missing, even though the graph has a stage. There
  // is no stage to blame, so subject and witness stay empty.
  EXPECT_EQ(ok(verify_workflow_graph_json(R"({"entry":"","stages":["s"]})")),
            R"({"sound":false,"defects":[{"kind":"missing_entry","subject":"","witness":[],"explanation":"workflow has no entry stage"}]})");
  EXPECT_EQ(ok(check_workflow_policies_json(R"({"entry":"s"})", "[]")), R"({"compliant":true,"violations":[]})");
  // The only edge leads from s straight to b, so b is reached without a. The witness lists that
  // path, s then b, as proof of the violation.
  EXPECT_EQ(ok(check_workflow_policies_json(
                R"({"entry":"s","stages":["s","a","b"],"edges":[{"from":"s","to":"b"}]})",
                R"([{"kind":"precedes","earlier":"a","later":"b"}])")),
            R"({"compliant":false,"violations":[{"policy":"a precedes b","stage":"b","witness":["s","b"],"explanation":"stage 'b' is reachable without first visiting required stage 'a' — the precedence policy can be violated"}]})");
}

TEST(VerifyGateBridges, SkillDeployment) {
  // The word "read" is accepted as a tier although the refusal text tested above lists only
  // read_only, sandbox_edit and full_access. Empty provenance counts as untrusted and has no
  // ceiling, so even this request is denied and granted stays null.
  const std::string decision = ok(gate_skill_deployment_json("{}", "read"));
  EXPECT_TRUE(decision.starts_with(R"({"trust":"untrusted","ceiling":null,"granted":null,"outcome":"deny","reason":)"))
      << decision;
}

}  // namespace
}  // namespace kiv::ffi_common
