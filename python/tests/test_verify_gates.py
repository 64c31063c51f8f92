"""The verification gate and world-model functions: transaction checks, the intent and flow
chains, concurrency, workflow graphs, skill deployment and code world models."""
import json

import pytest

import kiv_runtime as k


@pytest.mark.parametrize("fn,signature", [
    (k.transaction_check, "(proposal_json, versions_json=None, state_json=None)"),
    (k.transaction_check_with_predictions, "(proposal_json, predictions_json, versions_json=None, state_json=None)"),
    (k.cwm_score, "(transitions_json, predictions_json)"),
    (k.gate_skill_deployment, "(provenance_json, requested_tier)"),
    (k.cwm_transitions_from_events, "(events_jsonl, initial_state_json=None, actions_json=None)"),
    (k.simulate_with_predictions, "(proposal_json, predictions_json, min_accuracy, initial_state_json=None)"),
    (k.check_information_flow, "(proposal_json, labels_json, policy_json=None)"),
    (k.gate_information_flow, "(report_json, gate_policy_json=None)"),
    (k.enforce_information_flow, "(decision_json, approvals_json=None)"),
    (k.analyze_concurrency, "(ops_json)"),
    (k.gate_concurrency, "(report_json, policy_json=None)"),
    (k.verify_workflow_graph, "(graph_json)"),
    (k.check_workflow_policies, "(graph_json, policies_json)"),
    (k.check_intent, "(request_json)"),
    (k.check_intent_plan, "(request_json)"),
    (k.gate_intent, "(report_json, gate_policy_json=None)"),
    (k.enforce_intent, "(decision_json, approvals_json=None)"),
])
def test_signatures(fn, signature):
    assert fn.__text_signature__ == signature


ASSUMING = json.dumps({"id": "p", "actions": [
    {"id": "a", "type": "tool_call", "assumptions": [{"key": "k", "read_version": 3, "expected_value": 1}]},
    {"id": "b", "type": "tool_call", "write_set": ["m"]},
]})


def approval(fingerprint, decision="approved"):
    return {"fingerprint": fingerprint, "required_tier": "read_only", "decision": decision,
            "reviewer": "r", "reason": "x", "decided_at": "2026-01-01T00:00:00+00:00"}


@pytest.mark.parametrize("call,text", [
    (lambda: k.transaction_check("{"), "invalid proposal JSON: "),
    (lambda: k.transaction_check(ASSUMING, versions_json='{"k": -1}', state_json="x"), "invalid versions JSON: "),
    (lambda: k.transaction_check(ASSUMING, state_json="[]"), "invalid state JSON: "),
    (lambda: k.transaction_check_with_predictions(ASSUMING, '{"a": "k"}', state_json="x"), "invalid state JSON: "),
    (lambda: k.transaction_check_with_predictions(ASSUMING, '{"a": "k"}'), "invalid predictions JSON: "),
    (lambda: k.check_intent('{"actions": [{}]}'), "invalid request JSON: missing field `id`"),
    (lambda: k.gate_intent("[false, []]", "x"), "invalid report JSON: invalid length 2, expected struct IntentReport with 3 elements"),
    (lambda: k.gate_intent('{"safe":true,"commit_blocked":[],"violations":[]}', ""), "invalid gate policy JSON: "),
    (lambda: k.enforce_intent('["allow",[],[],"r"]', "{}"), "invalid approvals JSON: "),
    (lambda: k.check_information_flow(ASSUMING, "[]"), "invalid labels JSON: "),
    (lambda: k.check_information_flow(ASSUMING, "{}", '{"forbidden_sequences": [["a"]]}'),
     "invalid policy JSON: invalid length 1, expected a tuple of size 2"),
    (lambda: k.gate_information_flow('{"safe": true, "violations": []}', "null"), "invalid gate policy JSON: "),
    (lambda: k.enforce_information_flow("{}"), "invalid decision JSON: "),
    (lambda: k.analyze_concurrency('[{"agent": "x"}]'), "invalid ops JSON: missing field `id`"),
    (lambda: k.gate_concurrency('{"level": "l5", "serializable": true, "anomalies": []}'), "invalid report JSON: "),
    (lambda: k.gate_concurrency('["l4", true, []]', '{"abort_at_or_below": "l0"}'),
     "invalid policy JSON: missing field `require_approval_at_or_below`"),
    (lambda: k.verify_workflow_graph("{}"), "invalid graph JSON: missing field `entry`"),
    (lambda: k.check_workflow_policies("{}", "{}"), "invalid graph JSON: "),
    (lambda: k.check_workflow_policies('{"entry": "s"}', "{}"), "invalid policies JSON: "),
    (lambda: k.gate_skill_deployment("[1]", "admin"), "invalid provenance JSON: "),
    (lambda: k.gate_skill_deployment("{}", "admin"),
     "invalid requested_tier 'admin' (expected read_only|sandbox_edit|full_access)"),
    (lambda: k.cwm_score("[[{}, null, {}]]", "[]"), "transitions (1) and predictions (0) differ in length"),
    (lambda: k.cwm_score("[]", "{}"), "invalid predictions JSON: "),
    (lambda: k.cwm_transitions_from_events("", initial_state_json="[1]"), "invalid initial_state JSON: "),
    (lambda: k.cwm_transitions_from_events("", actions_json="[1]"), "invalid actions JSON: "),
    (lambda: k.simulate_with_predictions(ASSUMING, "[]", 0.5, initial_state_json="[]"), "invalid initial_state JSON: "),
    (lambda: k.simulate_with_predictions(ASSUMING, "[]", 0.5), "invalid predictions JSON: "),
])
def test_bridge_failures_are_value_errors(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value).startswith(text)


@pytest.mark.parametrize("call", [
    lambda: k.analyze_concurrency(b"[]"),
    lambda: k.check_intent(None),
    lambda: k.simulate_with_predictions(ASSUMING, "{}", "high"),
    lambda: k.transaction_check_with_predictions(ASSUMING),
])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_transaction_checks():
    report = json.loads(k.transaction_check(ASSUMING))
    assert report["consistent"] is False
    assert [c["explanation"] for c in report["conflicts"]] == [
        "action 'a' planned against 'k' at version 3 but the shared state is now at absent \u2014 "
        "the plan is based on a stale read"]
    assert k.transaction_check(ASSUMING, '{"k": 3}', '{"k": 1.0}') == '{"consistent":true,"conflicts":[]}'
    assert k.transaction_check_with_predictions(ASSUMING, "{}") == k.transaction_check(ASSUMING)
    widened = json.loads(k.transaction_check_with_predictions(ASSUMING, '{"a": ["m"]}', '{"k": 3}'))
    assert [(c["kind"], c["key"], c["actions"]) for c in widened["conflicts"]] == [("write_write", "m", ["a", "b"])]
    assert list(widened["conflicts"][0]) == ["kind", "key", "actions", "explanation", "resolution"]


def test_intent_chain():
    assert k.check_intent("{}") == '{"safe":true,"commit_blocked":[],"violations":[]}'
    request = json.dumps({
        "intent": {"allowed_tools": ["read_file"], "allowed_resources": ["/home/u/proj"]},
        "actions": [
            {"id": "f", "tool": "read_file", "targets": ["/home/u/proj/a"], "untrusted": True},
            {"id": "x", "tool": "read_file", "targets": ["/home/u/proj-secrets/key"], "depends_on": ["f"]},
            {"id": "m", "tool": "send_email"},
        ]})
    report = k.check_intent(request)
    parsed = json.loads(report)
    assert parsed["commit_blocked"] == ["x"]
    assert [(v["action"], v["kind"]) for v in parsed["violations"]] == [
        ("x", "target_out_of_intent"), ("m", "tool_out_of_intent")]
    decision = k.gate_intent(report)
    assert decision == k.gate_intent(report, None) == k.gate_intent(report, "{}")
    assert json.loads(decision)["reason"] == "blocked: 1 action(s) must not commit (1 also need approval)"
    assert json.loads(k.gate_intent(report, '{"on_untainted_drift": "allow"}'))["needs_approval"] == []

    pending = json.loads(k.enforce_intent(decision))
    assert pending["commit"] is False
    assert [p["fingerprint"] for p in pending["pending"]] == ["intent:tool:m:send_email"]
    approvals = json.dumps([approval("intent:target:x:/home/u/proj-secrets/key"),
                            approval("intent:tool:m:send_email")])
    settled = json.loads(k.enforce_intent(decision, approvals))
    assert [v["action"] for v in settled["blocked"]] == ["x"]  # a hard block never commits
    assert settled["pending"] == []

    plan_report = json.loads(k.check_intent_plan(json.dumps({
        "intent": {"allowed_tools": ["summarise"]},
        "untrusted_tools": ["web_fetch"],
        "actions": [{"id": "w", "type": "tool_call", "tool": "web_fetch", "expected_effects": {"page": 1}},
                    {"id": "s", "type": "tool_call", "tool": "summarise", "state_dependencies": ["page"]}]})))
    assert plan_report["commit_blocked"] == ["w"]


def test_information_flow_chain():
    plan = json.dumps({"id": "p", "actions": [
        {"id": "a", "type": "tool_call", "tool": "vault", "expected_effects": {"k": 1}},
        {"id": "b", "type": "state_read", "tool": "post", "parameters": {"key": "k"}}]})
    labels = json.dumps({"vault": {"confidentiality": "secret"}, "post": {"sink": True}})
    report = k.check_information_flow(plan, labels)
    violations = json.loads(report)["violations"]
    assert violations == [{
        "kind": "sensitive_to_sink", "actions": ["b"], "key": "k",
        "explanation": "action 'b' (tool 'post') consumes Secret-level data via key 'k' \u2014 sensitive data "
                       "must not reach an exfiltration/untrusted sink",
        "mitigation": "route the data through a declassifier/sanitizer before this sink, or remove the dependency"}]
    assert json.loads(k.check_information_flow(plan, "{}")) == {"safe": True, "violations": []}
    assert json.loads(k.gate_information_flow(report))["action"] == "block"
    allowed = k.gate_information_flow(report, '{"on_sensitive_to_sink": "allow"}')
    assert allowed == '{"action":"allow","blocked":[],"needs_approval":[],"reason":"no flow hazards \u2014 may proceed"}'
    asks = k.gate_information_flow(report, '{"on_sensitive_to_sink": "require_approval"}')
    enforced = json.loads(k.enforce_information_flow(asks))
    assert list(enforced) == ["allow", "blocked", "pending", "reason"]
    assert enforced["pending"][0]["fingerprint"] == "flow:sensitive_to_sink:b:k"
    done = json.loads(k.enforce_information_flow(asks, json.dumps([approval("flow:sensitive_to_sink:b:k")])))
    assert done["allow"] is True


def test_concurrency_and_workflow_graphs():
    assert k.analyze_concurrency("[]") == '{"level":"l4","serializable":true,"anomalies":[]}'
    report = k.analyze_concurrency(json.dumps([
        {"id": "A", "read_set": ["x"], "write_set": ["x"], "read_at": 1, "commit_at": 5},
        {"id": "B", "write_set": ["x"], "read_at": 0, "commit_at": 3}]))
    parsed = json.loads(report)
    assert parsed["level"] == "l1"
    assert [a["anomaly"] for a in parsed["anomalies"]] == ["stale_generation", "tool_effect_reorder"]
    gate = json.loads(k.gate_concurrency(report))
    assert [r["disposition"] for r in gate["remediations"]] == ["require_approval", "auto_remediate"]
    assert gate["remediations"][0]["remediation"] == {"kind": "reread_and_regenerate", "op": "A", "key": "x"}
    assert json.loads(k.gate_concurrency(report, '["l4", "l4"]'))["abort"] is True

    graph = json.dumps({"entry": "s", "stages": ["s", "review", "deploy"], "terminals": ["deploy"],
                        "edges": [{"from": "s", "to": "review"}, {"from": "review", "to": "deploy"},
                                  {"from": "s", "to": "deploy"}]})
    assert json.loads(k.verify_workflow_graph(graph)) == {"sound": True, "defects": []}
    violations = json.loads(k.check_workflow_policies(
        graph, '[{"kind": "precedes", "earlier": "review", "later": "deploy"}]'))["violations"]
    assert [(v["policy"], v["witness"]) for v in violations] == [("review precedes deploy", ["s", "deploy"])]
    assert k.check_workflow_policies(graph, "[]") == '{"compliant":true,"violations":[]}'


def test_skill_deployment():
    decision = json.loads(k.gate_skill_deployment("{}", "read"))
    assert (decision["trust"], decision["ceiling"], decision["granted"], decision["outcome"]) == \
        ("untrusted", None, None, "deny")


def test_world_models():
    events = "\n".join([
        json.dumps({"kind": "state_changed", "action_id": "a1", "data": {"changes": {"x": 1}},
                    "timestamp": "2026-01-01T00:00:00Z"}),
        "garbage",
        json.dumps({"kind": "state_changed", "action_id": "a2", "data": {"changes": {"x": 2}},
                    "timestamp": "2026-01-01T00:00:01Z"}),
    ]) + "\r\n"
    transitions = k.cwm_transitions_from_events(events, actions_json='{"a1": {"tool": "t"}}')
    assert json.loads(transitions) == [
        {"state_before": {}, "action": {"tool": "t"}, "state_after": {"x": 1}},
        {"state_before": {"x": 1}, "action": {"id": "a2"}, "state_after": {"x": 2}}]
    score = json.loads(k.cwm_score(transitions, '[{"x": 1.0}, {"error": "timeout"}]'))
    assert (score["total"], score["correct"], score["errored"], score["accuracy"]) == (2, 1, 1, 0.5)
    assert score["failures"] == [{"index": 1, "action": {"id": "a2"}, "expected": {"x": 2}, "error": "timeout"}]

    plan = json.dumps({"id": "p", "actions": [
        {"id": "a", "type": "tool_call", "expected_effects": {"x": "declared"}}]})
    predictions = '{"a": {"effects": {"x": "predicted"}, "accuracy": 0.9}}'
    assert json.loads(k.simulate_with_predictions(plan, predictions, 0.9)) == {"x": "predicted"}
    assert json.loads(k.simulate_with_predictions(plan, predictions, 1, '{"y": 0}')) == {"x": "declared", "y": 0}
