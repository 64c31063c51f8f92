"""run_workflow over 10, 100 and 1,000 one-agent stages and run_task with no-op agents, beside a
plain Python loop making the same agent calls (the agent's record written, its reply read) in the same run.
Prints microseconds per agent turn for both and their ratio; the per-turn figures should stay flat
across the sizes.

    PYTHONPATH=build-bench/python python3 bench/agent_turns.py   (after scripts/bench.sh)
"""
import json
import statistics
import time

import kiv_runtime

ROUNDS = 5
TASKS = 200


def noop(spec_json, prompt):
    return '{"name":"a","answer":"ok","turns":1,"tool_calls":0,"duration_ms":0.0}'


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}, "cache_control": False}


def workflow(n):
    stages = [{"id": "s%d" % i, "name": "s%d" % i,
               "step": {"type": "pattern", "pattern": "pipeline", "task": "t", "agents": [spec("a")], "config": {}}}
              for i in range(n)]
    edges = [{"from": "s%d" % i, "to": "s%d" % (i + 1)} for i in range(n - 1)]
    return {"id": "wf", "name": "wf", "start": "s0", "stages": stages, "edges": edges, "max_iterations": n + 1}


def plain_loop(n, name="a", prompt="t"):
    outputs = []
    for _ in range(n):
        outputs.append(json.loads(noop(json.dumps(spec(name), separators=(",", ":")), prompt)))
    return outputs


def timed(fn):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(label, size, turns, ours, plain):
    print("%-12s %6d %14.1f %14.1f %8.2f" % (label, size, ours / turns * 1e6, plain / turns * 1e6, ours / plain))


def main():
    print("%-12s %6s %14s %14s %8s" % ("entry", "size", "ours us/turn", "plain us/turn", "ratio"))
    kiv_runtime.register_agent_runner(noop)
    for n in (10, 100, 1000):
        text = json.dumps(workflow(n))
        result = json.loads(kiv_runtime.run_workflow(text))
        assert result["status"] == "completed" and len(result["stages"]) == n, result["status"]
        ours = timed(lambda: kiv_runtime.run_workflow(text))
        plain = timed(lambda: plain_loop(n))
        report("workflow", n, n, ours, plain)
    task = kiv_runtime.create_task("t", "p")
    assert json.loads(kiv_runtime.run_task(task, noop))["status"] == "completed"

    def tasks():
        for _ in range(TASKS):
            kiv_runtime.run_task(task, noop)

    ours = timed(tasks)
    plain = timed(lambda: plain_loop(TASKS, "t", "p"))
    report("run_task", TASKS, TASKS, ours, plain)


if __name__ == "__main__":
    main()
