"""run_swarm: a multi-agent swarm run in-process over Python agent functions."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kiv_runtime


def spec(name, **extra):
    return {"name": name, "system_prompt": "be " + name, "tools": [], "max_turns": 2, "metadata": {}, **extra}


def agents(*names):
    return json.dumps([spec(n) for n in names])


def output(name, answer, **extra):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0, **extra})


def echo(spec_json, prompt):
    s = json.loads(spec_json)
    return output(s["name"], s["name"] + ": " + prompt)


def test_signature_and_docstrings():
    assert kiv_runtime.run_swarm.__text_signature__ == \
        "(mode, agents_json, task, agent_fn=None, synthesizer_json=None, budget_json=None)"
    assert kiv_runtime.register_agent_runner.__doc__.startswith("Store a global agent runner callback.")
    assert kiv_runtime.run_tournament.__doc__ == (
        "Run a Tournament pattern: rank `competitors_json` by single-elimination\n"
        "pairwise judging with a `judge_json` agent. Returns TournamentResult JSON.")
    assert kiv_runtime.run_subtask.__doc__ == (
        "Run an agent that can spawn isolated, tool-constrained sub-agents via the\n"
        "`spawn_subtask` tool. `main_json` is the main AgentSpec JSON; a spawned\n"
        "sub-agent may only use a subset of its tools. Returns SpawnSubtaskResult JSON.")
    assert kiv_runtime.run_tournament.__text_signature__ == \
        "(competitors_json, judge_json, task, agent_fn=None, budget_json=None)"
    assert kiv_runtime.run_subtask.__text_signature__ == "(main_json, task, agent_fn=None, budget_json=None)"
    # the other five have none beyond their signature
    for name in ("run_swarm", "run_pipeline", "run_supervisor", "run_map_reduce", "run_vote"):
        assert not getattr(kiv_runtime, name).__doc__


def test_a_parallel_run_returns_the_swarm_result_as_compact_json():
    calls = []

    def agent_fn(spec_json, prompt):
        assert isinstance(spec_json, str) and isinstance(prompt, str)
        calls.append((json.loads(spec_json), prompt))
        return echo(spec_json, prompt)

    text = kiv_runtime.run_swarm("parallel", agents("a", "b"), "the task", agent_fn)
    assert isinstance(text, str)
    assert ", " not in text and ": " not in text.replace(": the task", "")
    result = json.loads(text)
    assert list(result) == ["task", "outputs", "final_summary", "error"]
    assert result["task"] == "the task"
    assert result["error"] is None
    assert [o["name"] for o in result["outputs"]] == ["a", "b"]
    assert result["final_summary"] == "## a\na: the task\n\n## b\nb: the task"
    # The agent gets its definition as JSON text (every field written) and the task.
    assert sorted(calls, key=lambda c: c[0]["name"]) == [
        (spec("a", cache_control=False), "the task"), (spec("b", cache_control=False), "the task")]


def test_the_given_agent_fn_wins_over_the_registered_one_and_none_falls_back_to_it():
    kiv_runtime.register_agent_runner(lambda s, p: output(json.loads(s)["name"], "registered"))
    given = json.loads(kiv_runtime.run_swarm("sequential", agents("a"), "t", lambda s, p: output("a", "given")))
    assert given["final_summary"] == "given"
    fallback = json.loads(kiv_runtime.run_swarm("sequential", agents("a"), "t", None))
    assert fallback["final_summary"] == "registered"


def test_without_any_runner_nothing_else_is_looked_at():
    # A fresh interpreter: no runner has been registered there.
    code = ("import kiv_runtime\n"
            "try:\n"
            "    kiv_runtime.run_swarm('Nope', '[not json', 't', budget_json='null')\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.stdout.strip() == "no agent runner: pass agent_fn or call register_agent_runner() first", done.stderr


@pytest.mark.parametrize("mode, agents_json, synthesizer_json, budget_json, message", [
    ("Parallel", "[", None, None, "invalid agents JSON: "),
    ("Parallel", agents("a"), None, None,
     "invalid mode 'Parallel': unknown variant `Parallel`, expected one of `parallel`, `sequential`, `debate`"),
    ("parallel", agents("a"), "{}", "null", "invalid synthesizer JSON: missing field `name`"),
    ("parallel", agents("a"), None, "null", "invalid budget JSON: "),
    ("debate", json.dumps([{"name": "a"}]), None, None, "invalid agents JSON: missing field `system_prompt`"),
])
def test_json_arguments_are_decoded_in_order_and_raise_runtime_error(mode, agents_json, synthesizer_json,
                                                                    budget_json, message):
    calls = []
    with pytest.raises(RuntimeError) as info:
        kiv_runtime.run_swarm(mode, agents_json, "t", lambda s, p: calls.append(s), synthesizer_json, budget_json)
    assert str(info.value).startswith(message), str(info.value)
    assert calls == []


@pytest.mark.parametrize("args, name", [
    ((1, "[]", "t"), "mode"),
    (("parallel", None, "t"), "agents_json"),
    (("parallel", "[]", "t", None, 5), "synthesizer_json"),
])
def test_wrong_argument_types_raise_type_error_naming_the_parameter(args, name):
    with pytest.raises(TypeError, match=name):
        kiv_runtime.run_swarm(*args)


def test_failing_agents_keep_their_places():
    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name == "raises":
            raise ValueError("no luck")
        if name == "dict":
            return {"name": name}
        if name == "garbage":
            return "{"
        return output(name, "fine", tokens={"input_tokens": 3, "output_tokens": 4, "cost_usd": 0.01})

    result = json.loads(kiv_runtime.run_swarm("parallel", agents("raises", "dict", "garbage", "ok"), "t", agent_fn))
    errors = {o["name"]: o["error"] for o in result["outputs"]}
    assert errors["raises"] == "agent 'raises' failed: Python agent error: ValueError: no luck"
    assert errors["dict"].startswith("agent 'dict' failed: Python agent error: ")
    assert "dict" in errors["dict"][len("agent 'dict' failed: Python agent error: "):]
    assert errors["garbage"].startswith("agent 'garbage' failed: invalid AgentOutput JSON: ")
    assert errors["ok"] is None
    assert result["final_summary"] == "fine"
    assert result["outputs"][3]["tokens"] == {"input_tokens": 3, "output_tokens": 4, "cost_usd": 0.01}


def test_the_budget_caps_the_agents_started():
    result = json.loads(kiv_runtime.run_swarm("parallel", agents("a", "b", "c"), "t", echo, None,
                                              '{"max_agents": 2}'))
    assert result["outputs"][2]["error"] == "coordination budget agent cap reached: 2 of 2 agents already started"
    assert result["outputs"][2]["outcome"]["evidence"][1]["data"] == {"budget_skipped": True}


def test_sleeping_agents_overlap():
    lock = threading.Lock()
    state = {"now": 0, "most": 0}

    def agent_fn(spec_json, prompt):
        with lock:
            state["now"] += 1
            state["most"] = max(state["most"], state["now"])
        time.sleep(0.2)
        with lock:
            state["now"] -= 1
        return echo(spec_json, prompt)

    names = ["a%d" % i for i in range(50)]
    start = time.monotonic()
    result = json.loads(kiv_runtime.run_swarm("parallel", agents(*names), "t", agent_fn))
    elapsed = time.monotonic() - start
    assert [o["error"] for o in result["outputs"]] == [None] * 50
    assert state["most"] >= 25, state
    assert elapsed < 5.0, elapsed  # 50 one after the other would take 10 s


def test_ctrl_c_while_agents_sleep_raises_promptly(default_sigint_handler):
    def agent_fn(spec_json, prompt):
        time.sleep(1.0)
        return echo(spec_json, prompt)

    sent = {}

    def fire():
        time.sleep(0.3)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=fire, daemon=True)
    thread.start()
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.run_swarm("parallel", agents("a", "b", "c"), "t", agent_fn)
    ended = time.monotonic()
    thread.join()
    assert ended - sent["at"] < 0.4, ended - sent["at"]


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)])
def test_a_stop_request_raised_in_an_agent_ends_the_run_and_is_raised(raised):
    calls = []

    def agent_fn(spec_json, prompt):
        calls.append(json.loads(spec_json)["name"])
        raise raised

    with pytest.raises(type(raised)) as info:
        kiv_runtime.run_swarm("sequential", agents("a", "b"), "t", agent_fn)
    assert info.value is raised
    assert calls == ["a"]


def test_an_entry_called_from_an_agent_is_refused():
    seen = []

    def agent_fn(spec_json, prompt):
        try:
            kiv_runtime.run_swarm("parallel", agents("inner"), "t", echo)
        except BaseException as e:  # the panic exception is not an Exception
            seen.append((isinstance(e, Exception), type(e).__name__))
        return output("outer", "done")

    result = json.loads(kiv_runtime.run_swarm("parallel", agents("outer"), "t", agent_fn))
    assert seen == [(False, "PanicException")]
    assert result["final_summary"] == "done"
