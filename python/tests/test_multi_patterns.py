"""run_pipeline, run_supervisor, run_map_reduce, run_vote, run_tournament,
run_subtask: pattern entries over Python agent functions."""
import json
import threading
import time

import pytest

import kiv_runtime


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 2, "metadata": {}}


def agents(*names):
    return json.dumps([spec(n) for n in names])


def output(name, answer, **extra):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0, **extra})


def echo(spec_json, prompt):
    name = json.loads(spec_json)["name"]
    return output(name, name + " saw " + prompt)


@pytest.mark.parametrize("name,signature", [
    ("run_pipeline", "(stages_json, task, agent_fn=None, budget_json=None)"),
    ("run_supervisor", "(workers_json, supervisor_json, task, max_rounds, agent_fn=None, budget_json=None)"),
    ("run_map_reduce", "(mapper_json, reducer_json, task, items_json, agent_fn=None, budget_json=None)"),
    ("run_vote", "(agents_json, task, agent_fn=None, synthesizer_json=None, budget_json=None)"),
    ("run_subtask", "(main_json, task, agent_fn=None, budget_json=None)"),
    ("run_tournament", "(competitors_json, judge_json, task, agent_fn=None, budget_json=None)"),
])
def test_signatures(name, signature):
    assert getattr(kiv_runtime, name).__text_signature__ == signature


def test_pipeline_stages_run_in_order_and_the_last_answers():
    result = json.loads(kiv_runtime.run_pipeline(agents("a", "b"), "T", echo))
    assert [s["name"] for s in result["stages"]] == ["a", "b"]
    assert result["final_answer"] == "b saw T\n\nPrior agents' findings:\n- a: a saw T"


def test_supervisor_rounds_until_approval():
    replies = iter(["Not approved: redo it", "APPROVED: done well"])

    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name == "boss":
            return output(name, next(replies))
        return output(name, prompt.split("\n")[-1])

    result = json.loads(kiv_runtime.run_supervisor(agents("w"), json.dumps(spec("boss")), "T", 4, agent_fn))
    assert result["approved"] is True
    assert result["final_answer"] == "done well"
    assert [r[0]["answer"] for r in result["rounds"]] == ["T", "Not approved: redo it"]


def test_map_reduce_never_runs_more_than_five_mappers_at_once():
    lock = threading.Lock()
    in_flight = [0, 0]  # now, most

    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name == "r":
            return output(name, "reduced " + str(prompt.count("- [m_")))
        with lock:
            in_flight[0] += 1
            in_flight[1] = max(in_flight[1], in_flight[0])
        time.sleep(0.05)
        with lock:
            in_flight[0] -= 1
        return output(name, prompt.rsplit(": ", 1)[-1])

    items = [str(i) for i in range(12)]
    result = json.loads(kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "T",
                                                   json.dumps(items), agent_fn))
    assert [o["answer"] for o in result["map_outputs"]] == items
    assert [o["name"] for o in result["map_outputs"]] == ["m_%d" % i for i in range(12)]
    assert result["reduced_answer"] == "reduced 12"
    assert 1 < in_flight[1] <= 5


def test_vote_majority_and_synthesizer():
    answers = {"a": "Paris", "b": " paris ", "c": "London", "syn": "Lyon"}

    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        return output(name, answers[name])

    result = json.loads(kiv_runtime.run_vote(agents("a", "b", "c"), "T", agent_fn))
    assert result["winner"] == "Paris"
    assert result["agreement_ratio"] == pytest.approx(2 / 3)
    synthesized = json.loads(kiv_runtime.run_vote(agents("a", "c"), "T", agent_fn, json.dumps(spec("syn"))))
    assert (synthesized["winner"], synthesized["agreement_ratio"]) == ("Lyon", 1.0)


def test_a_raising_reducer_and_an_all_failing_vote_carry_their_error():
    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name in ("r", "a", "b"):
            raise ValueError(name + " is down")
        return output(name, "mapped")

    mapped = json.loads(kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "T",
                                                   json.dumps(["x"]), agent_fn))
    assert mapped["reduced_answer"] == ""
    assert mapped["map_outputs"][0]["answer"] == "mapped"
    assert mapped["error"].startswith("agent 'r' failed: Python agent error: ")
    assert "r is down" in mapped["error"]

    voted = json.loads(kiv_runtime.run_vote(agents("a", "b"), "T", agent_fn))
    assert (voted["winner"], voted["agreement_ratio"]) == ("", 0.0)
    assert voted["error"].startswith("no voter produced an answer: a: agent 'a' failed: Python agent error: ")
    assert "a is down" in voted["error"] and "b is down" in voted["error"]

    # Answers that stand carry no error.
    fine = json.loads(kiv_runtime.run_vote(agents("m"), "T", agent_fn))
    assert (fine["winner"], fine["error"]) == ("mapped", None)


def test_tournament_judged_pairwise():
    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name.startswith("judge_"):
            return output(name, '```json\n{"winner": "B", "rationale": "later is better"}\n```')
        return output(name, "answer of " + name)

    result = json.loads(kiv_runtime.run_tournament(agents("e1", "e2", "e3"), json.dumps(spec("judge")), "T",
                                                   agent_fn))
    assert [(m["round"], m["a"], m["b"], m["winner"]) for m in result["matches"]] == \
        [(1, "e1", "e2", "e2"), (2, "e2", "e3", "e3")]
    assert result["ranking"] == ["e3", "e2", "e1"]
    assert result["winner_answer"] == "answer of e3"


def test_subtask_runs_the_main_agent():
    # A Python agent function takes no tool calls: the main agent answers and nothing is spawned.
    result = json.loads(kiv_runtime.run_subtask(json.dumps(spec("main")), "T", echo))
    assert result == {"task": "T", "final_answer": "main saw T", "subtasks": []}


def _boom(spec_json, prompt):
    raise ValueError("no")


@pytest.mark.parametrize("call,error,message", [
    (lambda: kiv_runtime.run_pipeline("{}", "t", echo, "["), RuntimeError, "invalid stages JSON: "),
    (lambda: kiv_runtime.run_pipeline(agents("a"), "t", echo, "null"), RuntimeError, "invalid budget JSON: "),
    (lambda: kiv_runtime.run_supervisor("[1]", "{}", "t", 1, echo, "["), RuntimeError, "invalid workers JSON: "),
    (lambda: kiv_runtime.run_supervisor("[]", "{}", "t", 1, echo, "["), RuntimeError,
     "invalid supervisor JSON: "),
    (lambda: kiv_runtime.run_supervisor("[]", json.dumps(spec("s")), "t", 1, echo, "["), RuntimeError,
     "invalid budget JSON: "),
    (lambda: kiv_runtime.run_supervisor("[]", json.dumps(spec("s")), "t", 1, _boom), RuntimeError,
     "supervisor error: agent 's' failed: Python agent error: ValueError: no"),
    # max_rounds is converted before the runner is looked at.
    (lambda: kiv_runtime.run_supervisor("[]", "{}", "t", "1", 5), TypeError, ""),
    (lambda: kiv_runtime.run_supervisor("[]", "{}", "t", -1, 5), OverflowError, ""),
    (lambda: kiv_runtime.run_supervisor("[]", "{}", "t", 2**32, 5), OverflowError, ""),
    (lambda: kiv_runtime.run_pipeline(agents("a"), 3), TypeError, ""),
    (lambda: kiv_runtime.run_map_reduce("[]", "{}", "t", "[]", echo, "["), RuntimeError, "invalid mapper JSON: "),
    (lambda: kiv_runtime.run_map_reduce(json.dumps(spec("m")), "[]", "t", "[]", echo, "["), RuntimeError,
     "invalid reducer JSON: "),
    (lambda: kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "[1, 2]", echo, "["),
     RuntimeError, "invalid items JSON: "),
    (lambda: kiv_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "[]", echo, "["),
     RuntimeError, "invalid budget JSON: "),
    (lambda: kiv_runtime.run_tournament("{}", "[", "t", echo, "["), RuntimeError, "invalid competitors JSON: "),
    (lambda: kiv_runtime.run_tournament(agents("a"), "[", "t", echo, "["), RuntimeError, "invalid judge JSON: "),
    (lambda: kiv_runtime.run_tournament(agents("a"), json.dumps(spec("j")), "t", echo, "["), RuntimeError,
     "invalid budget JSON: "),
    (lambda: kiv_runtime.run_subtask("[]", "t", echo, "["), RuntimeError, "invalid main agent JSON: "),
    (lambda: kiv_runtime.run_subtask(json.dumps(spec("m")), "t", echo, "["), RuntimeError, "invalid budget JSON: "),
    (lambda: kiv_runtime.run_subtask(json.dumps(spec("m")), "t", _boom), RuntimeError,
     "spawn_subtask error: agent 'm' failed: Python agent error: ValueError: no"),
    (lambda: kiv_runtime.run_vote("{", "t", echo, "{}", "["), RuntimeError, "invalid agents JSON: "),
    (lambda: kiv_runtime.run_vote(agents("a"), "t", echo, "{}", "["), RuntimeError, "invalid synthesizer JSON: "),
    (lambda: kiv_runtime.run_vote(agents("a"), "t", echo, None, "["), RuntimeError, "invalid budget JSON: "),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(message), str(raised.value)
