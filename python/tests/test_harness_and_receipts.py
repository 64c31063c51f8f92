"""Harness metrics and interventions of event-log tails, and tool-receipt grounding."""
import json

import pytest

import kiv_runtime as k


def line(kind, **fields):
    return json.dumps({"kind": kind, **fields})


def test_harness_metrics_of_an_empty_tail():
    out = json.loads(k.harness_metrics(""))
    assert list(out) == ["trajectory_efficiency", "verification_strength", "recovery", "state_consistency",
                         "safety", "replayability", "parse_errors"]
    assert out["trajectory_efficiency"]["success_rate"] is None
    assert out["parse_errors"] == 0
    assert out["replayability"] == {"total_events": 0, "state_effects_captured": False}


def test_harness_metrics_count_kinds_and_skip_unreadable_lines():
    tail = "\n".join([
        line("action_succeeded", data={"tokens_in": 10, "tokens_out": 5, "cost_usd": 0.25, "duration_ms": 100}),
        "",
        line("action_failed"),
        "not json",
        "   ",
        line("permission_decision", data={"gate_decision": "deny"}),
        line("state_changed"),
        line("no_such_kind"),
        line("action_retrying") + line("action_retrying"),  # two values on one line
    ]) + "\r\n"
    out = json.loads(k.harness_metrics(tail))
    te = out["trajectory_efficiency"]
    assert (te["attempts_total"], te["actions_succeeded"], te["failed_attempts"]) == (2, 1, 1)
    assert (te["total_tokens"], te["total_cost_usd"], te["wall_clock_ms"], te["success_rate"]) == (15, 0.25, 100.0, 0.5)
    assert out["safety"]["denials"] == 1
    assert out["replayability"] == {"total_events": 4, "state_effects_captured": True}
    assert out["parse_errors"] == 3


def test_diagnose_interventions_threshold():
    failures = [line("action_failed", action_id="a", data={"error": "unknown tool 'x'"}) for _ in range(3)]
    tail = "\n".join(failures + ["garbage"])
    zero, one = k.diagnose_harness_interventions(tail, 0), k.diagnose_harness_interventions(tail, 1)
    assert zero == one
    report = json.loads(k.diagnose_harness_interventions(tail, 2))
    assert list(report) == ["interventions", "parse_errors"]
    assert report["parse_errors"] == 1
    [fix] = report["interventions"]
    assert list(fix) == ["layer", "target", "trigger", "intervention", "evidence_count"]
    assert (fix["layer"], fix["target"], fix["evidence_count"]) == ("action_realization", "a", 3)
    assert json.loads(k.diagnose_harness_interventions(tail, 1000))["interventions"] == []
    with pytest.raises(OverflowError):
        k.diagnose_harness_interventions(tail, -1)


def test_receipts_grounded_and_hallucinated():
    receipts = json.dumps([{"tool": "search", "call_id": "c1", "ok": True, "result_count": 5}, ["fetch"]])
    claims = json.dumps([
        {"kind": "invoked", "tool": "search"},
        ["count", "search", None, 3, "found 3"],
        {"kind": "absence", "tool": "x", "call_id": "c1"},
        {"kind": "count", "tool": "fetch", "count": 9},  # no result count: cannot be contradicted
        {"kind": "invoked", "tool": "never"},
    ])
    out = k.verify_tool_receipts(claims, receipts)
    report = json.loads(out)
    assert report["grounded"] is False
    assert [h["kind"] for h in report["hallucinations"]] == ["count_misstatement", "false_absence",
                                                             "fabricated_tool_reference"]
    assert report["hallucinations"][0]["claim_text"] == "found 3"
    assert "claim_text" not in report["hallucinations"][1]
    assert "ungroundable" not in report
    assert k.verify_tool_receipts("[]", "[]") == '{"grounded":true,"hallucinations":[]}'


def test_incomplete_window_makes_missing_receipts_ungroundable():
    report = json.loads(k.verify_tool_receipts('[{"kind":"invoked","tool":"gone","text":"t"}]', "[]",
                                               window_complete=False))
    assert report["grounded"] is True and report["hallucinations"] == []
    assert report["ungroundable"][0]["tool"] == "gone" and report["ungroundable"][0]["claim_text"] == "t"
    with pytest.raises(TypeError):
        k.verify_tool_receipts("[]", "[]", None)


@pytest.mark.parametrize("claims,receipts,message", [
    ("{}", "[]", "invalid claims JSON: invalid type: map, expected a sequence at line 1 column 0"),
    ("{}", "nope", "invalid claims JSON: invalid type: map, expected a sequence at line 1 column 0"),
    ('[{"kind":"called","tool":"t"}]', "[]",
     "invalid claims JSON: unknown variant `called`, expected one of `invoked`, `count`, `absence` at line 1 column 17"),
    ('[{"kind":"count","tool":"t","count":2.5}]', "[]",
     "invalid claims JSON: invalid type: floating point `2.5`, expected u64 at line 1 column 39"),
    ("[]", '[{"tool":"t","ok":null}]', "invalid receipts JSON: invalid type: unit value, expected a boolean at line 1 column 22"),
])
def test_receipt_reading_errors(claims, receipts, message):
    with pytest.raises(ValueError) as e:
        k.verify_tool_receipts(claims, receipts)
    assert str(e.value) == message
