"""Permission tiers, the approval ledger file and the skill deployment gate."""
import json
import os
import re

import pytest

import kiv_runtime as k

READ = {"id": "r", "type": "state_read", "parameters": {"key": "k"}}
WRITE = {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}}
DEPLOY = {"id": "d", "type": "tool_call", "tool": "shell", "parameters": {"command": "kubectl apply"}}
DEPLOY_FP = 'tool_call|shell|{"command":"kubectl apply"}'


def proposal(*actions):
    return json.dumps({"id": "p", "actions": list(actions)})


def evaluate(actions, tier="read_only", ledger=None):
    out = k.permission_evaluate(proposal(*actions), tier, ledger)
    return {row["action_id"]: row for row in json.loads(out)}


def test_classify_rows_in_action_order():
    out = k.permission_classify(proposal(READ, WRITE, DEPLOY, {"id": "n", "type": "tool_call"}))
    assert out == ('[{"action_id":"r","required_tier":"read_only","tool":null},'
                   '{"action_id":"w","required_tier":"sandbox_edit","tool":null},'
                   '{"action_id":"d","required_tier":"full_access","tool":"shell"},'
                   '{"action_id":"n","required_tier":"sandbox_edit","tool":null}]')
    assert k.permission_classify(proposal()) == "[]"


@pytest.mark.parametrize("tier,expected", [
    ("read_only", ("allow", "needs_approval", "needs_approval")),
    ("readonly", ("allow", "needs_approval", "needs_approval")),
    ("sandbox", ("allow", "allow", "needs_approval")),
    ("full", ("allow", "allow", "needs_approval")),
    ("full_access", ("allow", "allow", "needs_approval")),
])
def test_evaluate_against_the_granted_tier(tier, expected):
    rows = evaluate([READ, WRITE, DEPLOY], tier)
    assert tuple(rows[a]["decision"] for a in "rwd") == expected
    assert rows["d"]["reason"] == "full_access actions require human approval before execution"
    assert rows["d"]["fingerprint"] == DEPLOY_FP
    assert list(rows["d"]) == ["action_id", "decision", "fingerprint", "granted", "reason", "required"]
    assert list(rows["r"]) == ["action_id", "decision", "fingerprint", "granted", "required"]
    if tier in ("read_only", "readonly"):
        assert rows["w"]["reason"] == "action requires sandbox_edit but session is granted only read_only"


@pytest.mark.parametrize("tier", ["admin", "Full", " full", ""])
def test_invalid_tiers_are_value_errors_even_for_an_empty_proposal(tier):
    with pytest.raises(ValueError) as e:
        k.permission_evaluate(proposal(), tier)
    assert str(e.value) == f"invalid tier '{tier}' (expected read_only|sandbox_edit|full_access)"


def test_bad_proposal_is_reported_before_the_tier():
    with pytest.raises(ValueError, match=r"^invalid proposal JSON: .* at line 1 column \d+$"):
        k.permission_evaluate("{", "admin")
    with pytest.raises(ValueError, match=r"^invalid proposal JSON: "):
        k.permission_classify("[]")


def test_argument_types_are_checked_by_the_binding_layer(tmp_path):
    with pytest.raises(TypeError):
        k.permission_evaluate(proposal(), 3)
    with pytest.raises(TypeError):
        k.permission_record_decision(json.dumps(READ), 1, "r", "x", str(tmp_path / "l"))
    assert not (tmp_path / "l").exists()


def test_a_nul_byte_in_a_path_is_refused_before_anything_is_written(tmp_path):
    cut = tmp_path / "ledger"
    for call in (
        lambda: k.permission_record_decision(json.dumps(READ), True, "r", "x", str(cut) + "\0.jsonl"),
        lambda: k.permission_evaluate(proposal(), "full", str(cut) + "\0x"),
        lambda: k.list_agents(registry_path=str(cut) + "\0x"),
    ):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert list(tmp_path.iterdir()) == []


def test_missing_ledger_is_empty_and_never_created(tmp_path):
    path = tmp_path / "approvals.jsonl"
    assert evaluate([DEPLOY], "full", str(path)) == evaluate([DEPLOY], "full")
    assert not path.exists()


def test_recorded_decisions_and_the_last_one_wins(tmp_path):
    path = str(tmp_path / "approvals.jsonl")
    stored = k.permission_record_decision(json.dumps(DEPLOY), True, "ann", "checked", path)
    assert re.fullmatch(
        r'\{"fingerprint":"tool_call\|shell\|\{\\"command\\":\\"kubectl apply\\"\}","required_tier":"full_access",'
        r'"decision":"approved","reviewer":"ann","reason":"checked","evidence":null,'
        r'"decided_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\}', stored)
    assert evaluate([DEPLOY], "read_only", path)["d"]["decision"] == "allow"

    record = json.loads(k.permission_record_decision(json.dumps(DEPLOY), False, "bob", "window closed", path,
                                                     evidence="ticket-7"))
    assert record["decision"] == "rejected" and record["evidence"] == "ticket-7"
    row = evaluate([DEPLOY], "full_access", path)["d"]
    assert row["decision"] == "deny"
    assert row["reason"] == "previously rejected by bob (window closed)"
    assert "granted" not in row

    k.permission_record_decision(json.dumps(DEPLOY), True, "ann", "reopened", path, "")
    assert evaluate([DEPLOY], "read_only", path)["d"]["decision"] == "allow"
    lines = open(path, encoding="utf-8").read().splitlines()
    assert [json.loads(l)["decision"] for l in lines] == ["approved", "rejected", "approved"]
    assert json.loads(lines[2])["evidence"] == ""
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_ledger_lines_that_do_not_read_are_skipped(tmp_path):
    path = tmp_path / "approvals.jsonl"
    line = {"fingerprint": DEPLOY_FP, "required_tier": "full_access", "reviewer": "r", "reason": "x",
            "decided_at": "2026-01-01T00:00:00+00:00"}
    path.write_text("\n".join([
        json.dumps({**line, "decision": "approved"}),
        "not json",
        "   ",
        json.dumps({**line, "decision": "rejected", "reason": "no"}),
        json.dumps({**line, "decision": "maybe"}),
        "",
        "  " + json.dumps({**line, "decision": "approved", "reason": "yes"}) + " \r",
        json.dumps({**line, "decision": "rejected", "required_tier": "full"}),
        '{"fingerprint":"cut',
    ]) + "\n", encoding="utf-8")
    assert evaluate([DEPLOY], "read_only", str(path))["d"]["decision"] == "allow"
    # A record function reads the same file and appends after it.
    k.permission_record_for_fingerprint(DEPLOY_FP, "full", False, "r", "late", str(path))
    assert evaluate([DEPLOY], "read_only", str(path))["d"]["reason"] == "previously rejected by r (late)"


def test_approval_at_a_lower_tier_asks_again(tmp_path):
    path = str(tmp_path / "l.jsonl")
    stored = json.loads(k.permission_record_for_fingerprint(DEPLOY_FP, "edit", True, "ann", "ok", path))
    assert list(stored) == ["fingerprint", "required_tier", "decision", "reviewer", "reason", "evidence", "decided_at"]
    assert stored["required_tier"] == "sandbox_edit" and stored["evidence"] is None
    row = evaluate([DEPLOY], "full_access", path)["d"]
    assert row["decision"] == "needs_approval"
    assert row["reason"] == "operation reclassified sandbox_edit \u2192 full_access since it was approved; re-approval required"


def test_fingerprint_is_taken_as_given(tmp_path):
    path = str(tmp_path / "l.jsonl")
    stored = json.loads(k.permission_record_for_fingerprint("", "read", False, "", "", path))
    assert stored["fingerprint"] == "" and stored["decision"] == "rejected"


def test_ledger_failures_write_nothing(tmp_path):
    path = tmp_path / "approvals.jsonl"
    with pytest.raises(ValueError) as e:
        k.permission_record_for_fingerprint("fp", "root", True, "r", "x", str(path))
    assert str(e.value) == "invalid tier 'root' (expected read_only|sandbox_edit|full_access)"
    with pytest.raises(ValueError, match=r"^invalid action JSON: missing field `type`"):
        k.permission_record_decision('{"id":"a"}', True, "r", "x", str(path))
    assert not path.exists()

    # An existing ledger that cannot be read is never appended to.
    path.write_bytes(b"\xff\xfe\n")
    for call in (lambda: k.permission_record_decision(json.dumps(READ), True, "r", "x", str(path)),
                 lambda: k.permission_record_for_fingerprint("fp", "full", True, "r", "x", str(path)),
                 lambda: k.permission_evaluate(proposal(READ), "full", str(path))):
        with pytest.raises(ValueError, match="^could not open ledger '" + re.escape(str(path)) + "': "):
            call()
    assert path.read_bytes() == b"\xff\xfe\n"

    with pytest.raises(ValueError) as e:
        k.permission_evaluate(proposal(READ), "full", str(tmp_path))
    assert str(e.value) == f"could not open ledger '{tmp_path}': Is a directory"

    missing = tmp_path / "no" / "approvals.jsonl"
    with pytest.raises(ValueError) as e:
        k.permission_record_decision(json.dumps(READ), True, "r", "x", str(missing))
    assert str(e.value) == "failed to persist approval decision: No such file or directory"
    assert not missing.parent.exists()


@pytest.mark.parametrize("provenance,tier,expected", [
    ({}, "full", {"trust": "untrusted", "ceiling": None, "granted": None, "outcome": "deny"}),
    ({"scanned": True}, "readonly", {"trust": "community", "ceiling": "read_only", "granted": "read_only", "outcome": "allow"}),
    ([True, False, True], "full_access", {"trust": "verified", "ceiling": "sandbox_edit", "granted": "sandbox_edit", "outcome": "downgrade"}),
    ({"signed": True, "signer_trusted": True, "scanned": True, "source": "official"}, "full",
     {"trust": "official", "ceiling": "full_access", "granted": "full_access", "outcome": "allow"}),
    ({"scanned": True, "vulnerabilities": 1}, "read", {"trust": "untrusted", "ceiling": None, "granted": None, "outcome": "deny"}),
])
def test_skill_deployment_gate(provenance, tier, expected):
    out = json.loads(k.gate_skill_deployment(json.dumps(provenance), tier))
    assert list(out) == ["trust", "ceiling", "granted", "outcome", "reason"]
    assert {key: out[key] for key in expected} == expected


def test_skill_deployment_gate_errors_in_order():
    with pytest.raises(ValueError) as e:
        k.gate_skill_deployment("{}", "READ_ONLY")
    assert str(e.value) == "invalid requested_tier 'READ_ONLY' (expected read_only|sandbox_edit|full_access)"
    with pytest.raises(ValueError) as e:
        k.gate_skill_deployment('{"source":"third_party"}', "READ_ONLY")
    assert str(e.value) == ("invalid provenance JSON: unknown variant `third_party`, expected one of `official`, "
                            "`first_party`, `community`, `unknown` at line 1 column 23")
    with pytest.raises(ValueError, match=r"^invalid provenance JSON: invalid value: integer `-1`"):
        k.gate_skill_deployment('{"vulnerabilities":-1}', "read")
