"""The stateless workflow functions: verify_workflow, list_paused_workflows and
build_automation_workflow, on workflow texts and temporary runs directories."""
import json

import pytest

import kiv_runtime as k

PATTERN = {"type": "pattern", "pattern": "vote", "task": "judge", "agents": []}
PROPOSAL = {"id": "p", "source": "s", "actions": [], "timestamp": "2024-01-01T00:00:00Z", "context": {}}


def stage(sid, step=PATTERN):
    return {"id": sid, "name": sid.upper(), "step": step}


def workflow(start, stages, edges=()):
    return {"id": "w", "name": "W", "start": start, "stages": list(stages), "edges": list(edges)}


def checkpoint(run_id, stage_id="gate", prompt="ok?"):
    return {"run_id": run_id, "workflow": workflow("gate", []), "paused_stage_id": stage_id, "prompt": prompt,
            "fields": [{"name": "decision"}], "output_key": "answer", "wf_state": {"goal": "g"},
            "stage_results": [], "completed_stage_ids": [], "iterations": 2, "prior_duration_ms": 3.5,
            "created_at": "2024-05-01T12:00:00+02:00"}


@pytest.mark.parametrize("name,signature", [
    ("list_paused_workflows", "(runs_dir)"),
    ("verify_workflow", "(workflow_json)"),
    ("build_automation_workflow", "(spec_json)"),
])
def test_signatures(name, signature):
    assert getattr(k, name).__text_signature__ == signature


def test_verify_a_cycle_alone_is_valid():
    text = json.dumps(workflow("a", [stage("a"), stage("b")], [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}]))
    answer = k.verify_workflow(text)
    assert list(json.loads(answer)) == ["has_cycles", "issues", "reachable_stages", "semantic",
                                        "unreachable_stages", "valid"]
    assert json.loads(answer) == {
        "has_cycles": True,
        "issues": ['WorkflowIssue { severity: "warning", stage_id: None, '
                   'message: "workflow contains cycles (ensure max_iterations is set)" }'],
        "reachable_stages": ["a", "b"], "semantic": [], "unreachable_stages": [], "valid": True}
    assert " " not in answer.replace("WorkflowIssue { ", "").split('"issues"')[0]


def test_verify_reports_errors_without_failing():
    gate = stage("g", {"type": "approval", "prompt": "p", "output_key": "goal"})
    answer = json.loads(k.verify_workflow(json.dumps(workflow("g", [gate, stage("lost")]))))
    assert answer["valid"] is False and answer["has_cycles"] is False
    assert answer["issues"] == [
        'WorkflowIssue { severity: "error", stage_id: Some("g"), '
        'message: "approval stage \'g\' uses reserved output_key \'goal\' (the drift anchor)" }',
        'WorkflowIssue { severity: "warning", stage_id: Some("lost"), message: "stage \'lost\' is unreachable from start" }',
    ]
    assert answer["unreachable_stages"] == ["lost"]


@pytest.mark.parametrize("text,message", [
    ('{"id":"w","name":"W","start":"a","stages":[]}', "invalid workflow JSON: missing field `edges` at line 1 column 45"),
    ("[]", "invalid workflow JSON: invalid length 0, expected struct Workflow with 8 elements at line 1 column 2"),
    ("nope", "invalid workflow JSON: expected ident at line 1 column 2"),
])
def test_verify_refuses_what_does_not_read(text, message):
    with pytest.raises(RuntimeError) as raised:
        k.verify_workflow(text)
    assert str(raised.value) == message


def test_list_paused_creates_a_missing_directory(tmp_path):
    runs = tmp_path / "a" / "runs"
    assert k.list_paused_workflows(str(runs)) == "[]"
    assert runs.is_dir()
    (runs / "notes.txt").write_text("x")
    assert k.list_paused_workflows(str(runs)) == "[]"


def test_list_paused_sorted_by_stem_and_corrupt_skipped(tmp_path):
    (tmp_path / "b.json").write_text(json.dumps(checkpoint("b")))
    (tmp_path / "a.json").write_text(json.dumps(checkpoint("from-content", "g2", "why?")))
    (tmp_path / "c.json").write_text(json.dumps(checkpoint("c"))[:60])
    (tmp_path / "d.JSON").write_text(json.dumps(checkpoint("d")))
    assert json.loads(k.list_paused_workflows(str(tmp_path))) == [
        {"run_id": "from-content", "paused_stage_id": "g2", "prompt": "why?", "created_at": "2024-05-01T10:00:00Z"},
        {"run_id": "b", "paused_stage_id": "gate", "prompt": "ok?", "created_at": "2024-05-01T10:00:00Z"},
    ]


def test_list_paused_unusable_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError) as raised:
        k.list_paused_workflows(str(tmp_path / "file" / "runs"))
    assert str(raised.value) == "Not a directory (os error 20)"
    with pytest.raises(TypeError):
        k.list_paused_workflows(None)


def spec(**extra):
    return json.dumps({"id": "news", "name": "News", "poll": PROPOSAL, "dedup_store": "seen", "worker": PATTERN,
                       **extra})


def test_build_without_delivery():
    built = json.loads(k.build_automation_workflow(spec()))
    assert list(built) == ["id", "name", "start", "stages", "edges", "max_iterations", "metadata"]
    assert (built["start"], built["max_iterations"], built["metadata"]) == ("poll", 100, {})
    assert [(s["id"], s["name"], s["step"]["type"]) for s in built["stages"]] == [
        ("poll", "Poll source", "proposal"), ("dedup", "Deduplicate", "dedup"), ("process", "Process items", "for_each")]
    assert built["stages"][1]["step"] == {"type": "dedup", "items_from": "items", "into": "unseen_items",
                                          "store": "seen", "ttl_secs": 7776000}
    assert built["stages"][2]["step"] == {"type": "for_each", "items_from": "unseen_items",
                                          "body": {**PATTERN, "config": {}}, "max_concurrent": 0}
    assert [(e["from"], e["to"], e["label"]) for e in built["edges"]] == [
        ("poll", "dedup", "polled"), ("dedup", "process", "deduped")]
    assert json.loads(k.verify_workflow(json.dumps(built)))["valid"] is True


def test_build_with_delivery_and_no_ttl():
    built = json.loads(k.build_automation_workflow(
        spec(deliver=PROPOSAL, dedup_ttl_secs=None, items_key="entries", hash_fields=["url"], max_concurrent=2)))
    assert [s["id"] for s in built["stages"]] == ["poll", "dedup", "process", "deliver"]
    assert built["stages"][3] == {"id": "deliver", "name": "Deliver results",
                                  "step": {"type": "proposal", "proposal": PROPOSAL}, "metadata": {}}
    assert built["stages"][1]["step"] == {"type": "dedup", "items_from": "entries", "into": "unseen_items",
                                          "store": "seen", "hash_fields": ["url"]}
    assert built["stages"][2]["step"]["max_concurrent"] == 2
    assert built["edges"][2] == {"from": "process", "to": "deliver", "conditions": [], "label": "processed"}


@pytest.mark.parametrize("text,message", [
    ('{"id":"a","name":"A"}', "invalid automation spec JSON: missing field `poll` at line 1 column 21"),
    (spec(dedup_ttl_secs=-1), "invalid automation spec JSON: invalid value: integer `-1`, expected u64"),
])
def test_build_refusals(text, message):
    with pytest.raises(RuntimeError) as raised:
        k.build_automation_workflow(text)
    assert str(raised.value).startswith(message)
