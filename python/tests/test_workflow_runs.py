"""run_workflow, workflow_chain and resume_workflow: workflows run in-process on Python agents."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kiv_runtime


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 2, "metadata": {}, "cache_control": False}


def output(name, answer):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0})


def echo(spec_json, prompt):
    name = json.loads(spec_json)["name"]
    return output(name, name + ": " + prompt)


@pytest.fixture(autouse=True)
def echo_runner():
    kiv_runtime.register_agent_runner(echo)


def agent_stage(sid, task="t", agent="a"):
    return {"id": sid, "name": sid, "step": {"type": "pattern", "pattern": "pipeline", "task": task,
                                             "agents": [spec(agent)], "config": {}}}


def write_stage(sid, effects=None):
    action = {"id": "w", "type": "state_write", "parameters": {"key": sid, "value": 1},
              "expected_effects": effects or {}}
    return {"id": sid, "name": sid, "step": {"type": "proposal", "proposal": {"id": "p", "actions": [action]}}}


def gate_stage(sid, key="review", fields=None):
    return {"id": sid, "name": sid, "step": {"type": "approval", "prompt": "ok?", "output_key": key,
                                             "fields": fields or []}}


def workflow(stages, edges=(), wid="wf", **extra):
    return {"id": wid, "name": wid + " name", "start": stages[0]["id"], "stages": stages, "edges": list(edges),
            **extra}


def edge(a, b):
    return {"from": a, "to": b}


def run(wf, state=None):
    return json.loads(kiv_runtime.run_workflow(json.dumps(wf), None if state is None else json.dumps(state)))


def test_run_answers_the_result_in_member_order_with_the_goal_anchored():
    text = kiv_runtime.run_workflow(json.dumps(workflow([agent_stage("a", "do it")], goal="G")), '{"goal":"x","n":1}')
    assert list(json.loads(text)) == ["workflow_id", "workflow_name", "status", "stages", "compensations",
                                      "duration_ms", "timestamp", "final_state"]
    result = json.loads(text)
    assert result["status"] == "completed"
    assert result["final_state"]["goal"] == "G"
    assert result["final_state"]["n"] == 1
    assert result["final_state"]["stage.a.answer"] == "a: Overall goal: G\n\nCurrent step: do it"


@pytest.mark.parametrize("call, kind, message", [
    (lambda: kiv_runtime.run_workflow("not json", "[1]"), ValueError, "invalid initial state JSON: "),
    (lambda: kiv_runtime.run_workflow("not json"), RuntimeError, "invalid workflow JSON: "),
    (lambda: kiv_runtime.run_workflow(json.dumps(workflow([write_stage("a")], start="zz"))), RuntimeError,
     "workflow error: no start stage defined"),
    (lambda: kiv_runtime.workflow_chain("{}"), RuntimeError, "invalid workflows JSON (expected an array): "),
    (lambda: kiv_runtime.workflow_chain("[]"), RuntimeError, "workflow chain requires at least one workflow"),
    (lambda: kiv_runtime.resume_workflow("{}", "{}"), RuntimeError, "invalid paused checkpoint JSON: "),
])
def test_bad_input_raises_in_order(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


def test_without_a_runner_nothing_else_is_looked_at():
    code = ("import kiv_runtime\n"
            "for call in (lambda: kiv_runtime.run_workflow('x', '[1]'), lambda: kiv_runtime.workflow_chain('x'),\n"
            "             lambda: kiv_runtime.resume_workflow('x', 'y')):\n"
            "    try:\n"
            "        call()\n"
            "    except RuntimeError as e:\n"
            "        print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.stdout.splitlines() == ["no agent runner: pass agent_fn or call register_agent_runner() first"] * 3, \
        done.stderr


def test_chain_carries_state_and_stops_at_the_first_unfinished_result():
    first = workflow([write_stage("a", {"a": 1})], wid="one")
    second = workflow([gate_stage("g")], wid="two")
    third = workflow([write_stage("c")], wid="three")
    answer = json.loads(kiv_runtime.workflow_chain(json.dumps([first, second, third]), '{"a":0,"b":2}'))
    assert answer["status"] == "paused"
    assert answer["paused_at_index"] == 1
    assert len(answer["results"]) == 2
    assert "error" not in answer and "failed_at_index" not in answer
    paused_state = answer["results"][1]["final_state"]
    assert (paused_state["a"], paused_state["b"]) == (1, 2)

    # An engine error in the middle keeps the results so far and does not raise.
    broken = workflow([write_stage("x"), write_stage("y")], [edge("x", "y")], wid="broken", max_iterations=1)
    answer = json.loads(kiv_runtime.workflow_chain(json.dumps([first, broken, third])))
    assert answer["status"] == "failed" and answer["failed_at_index"] == 1
    assert answer["error"] == "workflow 'broken': cycle limit reached after 1 iterations"
    assert len(answer["results"]) == 1


def test_chain_verifies_every_workflow_before_any_runs():
    calls = []
    kiv_runtime.register_agent_runner(lambda s, p: calls.append(p) or echo(s, p))
    bad = workflow([write_stage("a")], wid="bad", start="missing")
    with pytest.raises(RuntimeError) as info:
        kiv_runtime.workflow_chain(json.dumps([workflow([agent_stage("a")]), bad]))
    assert str(info.value).startswith("workflow at index 1 ('bad') failed static verification: "), str(info.value)
    assert calls == []


def test_pause_then_resume_twice_from_one_checkpoint():
    wf = workflow([agent_stage("a"), gate_stage("g"), write_stage("b")], [edge("a", "g"), edge("g", "b")])
    paused = run(wf)
    assert paused["status"] == "paused"
    checkpoint = json.dumps(paused["paused"])
    for note in ("x", "y"):
        result = json.loads(kiv_runtime.resume_workflow(checkpoint, json.dumps({"approved": True, "note": note})))
        assert result["status"] == "completed"
        state = result["final_state"]
        assert state["review.note"] == note
        assert state["review"] == {"approved": True, "note": note}
        assert state["stage.g.answer"] == json.dumps({"approved": True, "note": note}, separators=(",", ":"))
        assert [s["stage_id"] for s in result["stages"]] == ["a", "g", "b"]


def test_a_pattern_stage_without_an_answer_fails_the_workflow():
    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name in ("reducer", "v1", "v2"):
            raise RuntimeError(name + " fell over")
        return output(name, "mapped")

    kiv_runtime.register_agent_runner(agent_fn)
    map_reduce = {"id": "mr", "name": "mr", "step": {"type": "pattern", "pattern": "map_reduce", "task": "t",
                                                     "agents": [spec("mapper"), spec("reducer")],
                                                     "config": {"items": ["x", "y"]}}}
    vote = {"id": "v", "name": "v", "step": {"type": "pattern", "pattern": "vote", "task": "t",
                                             "agents": [spec("v1"), spec("v2")], "config": {}}}
    for stage, error in ((map_reduce, "stage 'map_reduce' failed: agent 'reducer' failed: Python agent error: "),
                         (vote, "stage 'vote' failed: no voter produced an answer: v1: agent 'v1' failed: ")):
        result = run(workflow([stage, write_stage("after")], [edge(stage["id"], "after")]))
        assert result["status"] == "failed", result
        failed = [s for s in result["stages"] if s["stage_id"] == stage["id"]]
        assert [s["status"] for s in failed] == ["failed"]
        assert failed[0]["error"].startswith(error), failed[0]["error"]
        assert "after" not in [s["stage_id"] for s in result["stages"]]


def test_terminal_gate_and_nested_error_texts():
    fields = [{"name": "approved", "required": True}]
    paused = run(workflow([gate_stage("g", fields=fields)]))["paused"]
    done = json.loads(kiv_runtime.resume_workflow(json.dumps(paused), '{"approved":true}'))
    assert done["status"] == "completed" and done["duration_ms"] == paused["prior_duration_ms"]
    with pytest.raises(RuntimeError) as info:
        kiv_runtime.resume_workflow(json.dumps(paused), '{"note":1}')
    assert str(info.value) == "workflow resume error: invalid approval input: required field 'approved' is missing"
    with pytest.raises(RuntimeError) as info:
        kiv_runtime.resume_workflow(json.dumps(paused), '[1]')
    assert str(info.value).startswith("invalid approval input JSON: ")
    paused["paused_stage_id"] = "gone"
    with pytest.raises(RuntimeError) as info:
        kiv_runtime.resume_workflow(json.dumps(paused), "{}")
    assert str(info.value) == "workflow resume error: invalid resume: paused stage 'gone' not found in workflow"


def test_ctrl_c_ends_a_run(default_sigint_handler):
    def slow(spec_json, prompt):
        time.sleep(1.0)
        return echo(spec_json, prompt)

    kiv_runtime.register_agent_runner(slow)

    def fire():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=fire, daemon=True)
    thread.start()
    stages = [agent_stage(f"s{i}") for i in range(10)]
    edges = [edge(f"s{i}", f"s{i + 1}") for i in range(9)]
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run(workflow(stages, edges))
    thread.join()
    assert time.monotonic() - start < 5.0


RACER = """
import json, sys
import kiv_runtime
kiv_runtime.register_agent_runner(lambda s, p: "")
wf = {"id": "d", "name": "d", "start": "d", "edges": [], "stages": [{"id": "d", "name": "d", "step": {
    "type": "dedup", "items_from": "xs", "into": "new", "store": "race"}}]}
for batch in range(5):
    items = list(range(batch * 10, batch * 10 + 20))
    result = json.loads(kiv_runtime.run_workflow(json.dumps(wf), json.dumps({"xs": items})))
    print(json.dumps(result["final_state"]["new"]))
"""


def test_processes_racing_on_one_store_never_pass_an_item_twice(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(tmp_path))
    children = [subprocess.Popen([sys.executable, "-c", RACER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env) for _ in range(4)]
    passed = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        for line in out.splitlines():
            passed.extend(json.loads(line))
    assert sorted(passed) == list(range(60))
    assert (tmp_path / ".kiv" / "workflow-dedup" / "race.json").exists()


def test_a_stage_time_limit_and_a_wide_fan_out_do_not_wait_on_a_blocking_agent():
    # A stage's limit ends it while its agent still sleeps; the bodies of a fan-out of three run
    # at once (each waits for the other two), never one after another.
    arrived = threading.Barrier(3, timeout=10)

    def agent(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name == "sleeper":
            time.sleep(3.0)
        elif name == "meeter":
            arrived.wait()
        return output(name, "ok " + prompt)

    kiv_runtime.register_agent_runner(agent)
    timed = dict(agent_stage("slow", agent="sleeper"), timeout_ms=200)
    start = time.monotonic()
    result = run(workflow([timed]))
    assert time.monotonic() - start < 2.5
    assert result["status"] == "failed"
    assert result["stages"][0]["error"] == "stage 'slow' timed out after 200ms"

    body = agent_stage("b", task="{{item}}", agent="meeter")["step"]
    fan = {"id": "f", "name": "f", "step": {"type": "for_each", "items_from": "xs", "body": body,
                                            "max_concurrent": 3}}
    result = run(workflow([fan]), {"xs": ["1", "2", "3"]})
    assert result["status"] == "completed", result
    assert result["final_state"]["foreach.f.count"] == 3
