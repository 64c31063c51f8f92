"""The parallel turns of the multi-agent patterns when an agent blocks: the turns queued behind
it go on, time limits fire, and Ctrl-C or a stop request ends the run."""
import json
import os
import signal
import threading
import time

import pytest

import kiv_runtime


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}, "cache_control": False}


def agents(*names):
    return json.dumps([spec(n) for n in names])


def output(name, answer):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0})


def name_of(spec_json):
    return json.loads(spec_json)["name"]


def pattern_stage(sid, pattern, names, timeout_ms=None, **config):
    stage = {"id": sid, "name": sid, "step": {"type": "pattern", "pattern": pattern, "task": "t",
                                              "agents": [spec(n) for n in names], "config": config}}
    if timeout_ms is not None:
        stage["timeout_ms"] = timeout_ms
    return stage


def run_stage(stage):
    wf = {"id": "wf", "name": "wf", "start": stage["id"], "stages": [stage], "edges": []}
    return json.loads(kiv_runtime.run_workflow(json.dumps(wf)))


@pytest.mark.parametrize("run", [
    lambda fn, names: kiv_runtime.run_swarm("parallel", agents(*names), "t", fn),
    lambda fn, names: kiv_runtime.run_tournament(agents(*names), json.dumps(spec("judge")), "t", fn),
    lambda fn, names: kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t",
                                                 json.dumps(names), fn),
], ids=["swarm", "tournament", "map_reduce"])
def test_turns_queued_behind_a_blocking_agent_are_made_before_it_returns(run):
    # The agent that waits is released only by the others: were they held behind it, it would
    # wait out its 5 s and say so.
    for _ in range(3):
        others = [0]
        lock = threading.Lock()
        everyone_else = threading.Event()
        waited = []
        names = ["w"] + ["o%d" % i for i in range(8)]

        def agent_fn(spec_json, prompt):
            name = name_of(spec_json)
            if name == "w" or prompt.endswith(": w"):
                waited.append(everyone_else.wait(5))
            elif name.startswith("o") or prompt.rsplit(": ", 1)[-1].startswith("o"):
                with lock:
                    others[0] += 1
                    if others[0] == 8:
                        everyone_else.set()
            return output(name, name)

        start = time.monotonic()
        run(agent_fn, names)
        assert waited == [True]
        assert time.monotonic() - start < 4.0


def test_a_stage_time_limit_ends_a_parallel_swarm_whose_agent_blocks_and_the_next_run_passes_it_by():
    sleeping = threading.Event()

    def agent_fn(spec_json, prompt):
        name = name_of(spec_json)
        if name == "sleeper":
            sleeping.set()
            time.sleep(3.0)
        return output(name, "ok")

    kiv_runtime.register_agent_runner(agent_fn)
    start = time.monotonic()
    result = run_stage(pattern_stage("slow", "swarm_parallel", ["sleeper", "quick"], timeout_ms=200))
    assert time.monotonic() - start < 2.0
    assert result["status"] == "failed"
    assert result["stages"][0]["error"] == "stage 'slow' timed out after 200ms"
    assert sleeping.is_set()
    # The sleeper still blocks its call: the next run's turns do not wait for it.
    start = time.monotonic()
    outputs = json.loads(kiv_runtime.run_swarm("parallel", agents(*["a%d" % i for i in range(20)]), "t", agent_fn))
    assert time.monotonic() - start < 1.5
    assert [o["error"] for o in outputs["outputs"]] == [None] * 20


def test_a_fleet_member_that_blocks_times_out_while_the_others_answer():
    def agent_fn(spec_json, prompt):
        name = name_of(spec_json)
        if name == "stuck":
            time.sleep(3.0)
        return output(name, "done " + name)

    kiv_runtime.register_agent_runner(agent_fn)
    start = time.monotonic()
    result = run_stage(pattern_stage("f", "fleet", ["stuck", "b", "c", "d"], timeout_secs=1))
    assert time.monotonic() - start < 2.5
    assert result["stages"][0]["output"]["final_answer"] == "3 succeeded, 1 failed"
    outputs = {o["name"]: o for o in result["stages"][0]["output"]["outputs"]}
    assert outputs["stuck"]["answer"] == "Timed out after 1s"
    assert outputs["stuck"]["error"] == "timeout"
    assert [outputs[n]["answer"] for n in "bcd"] == ["done b", "done c", "done d"]


def test_ctrl_c_while_mappers_wait_for_their_turn_ends_the_run_and_starts_no_more(default_sigint_handler):
    started = []
    lock = threading.Lock()

    def agent_fn(spec_json, prompt):
        with lock:
            started.append(name_of(spec_json))
        time.sleep(0.1)
        return output(name_of(spec_json), "ok")

    sent = {}

    def fire():
        time.sleep(0.25)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=fire, daemon=True)
    thread.start()
    items = json.dumps([str(i) for i in range(40)])
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", items, agent_fn)
    ended = time.monotonic()
    thread.join()
    assert ended - sent["at"] < 0.4, ended - sent["at"]
    with lock:
        seen = len(started)
    time.sleep(0.5)
    assert len(started) == seen < 40
    assert "r" not in started


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)])
def test_a_stop_request_raised_by_one_of_many_parallel_agents_is_raised(raised):
    calls = []

    def agent_fn(spec_json, prompt):
        name = name_of(spec_json)
        calls.append(name)
        if name == "a5":
            raise raised
        return output(name, "ok")

    for _ in range(3):
        calls.clear()
        with pytest.raises(type(raised)) as info:
            kiv_runtime.run_swarm("parallel", agents(*["a%d" % i for i in range(30)]), "t", agent_fn)
        assert info.value is raised
        assert "a5" in calls
