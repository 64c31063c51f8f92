"""run_swarm of 100 and 1,000 no-op agents, sequential and parallel, beside a plain Python loop
making the same agent calls with the same JSON work (the spec written, the reply read, and in
sequential mode the same growing prompts), in one run. Prints microseconds per turn and the
overhead per turn over the loop; in parallel mode also a ThreadPoolExecutor as wide as the swarm
making the same calls, and the swarm's time as a ratio of the pool's. The engine runtime each turn gets is measured apart by
bench_multi (BM_NewAgentRuntime); the rest of the overhead is the frame's own.

    PYTHONPATH=build-bench/python python3 bench/multi_swarm.py   (after scripts/bench.sh)
"""
import json
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import kiv_runtime

ROUNDS = 5


def noop(spec_json, prompt):
    return '{"name":"a","answer":"ok","turns":1,"tool_calls":0,"duration_ms":0.0}'


def specs(n):
    return [{"name": "a%d" % i, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {},
             "cache_control": False} for i in range(n)]


def plain_loop(agents, task, sequential):
    outputs = []
    for spec in agents:
        prompt = task
        if sequential and outputs:
            lines = "\n".join("- %s: %s" % (o["name"], o["answer"][:300]) for o in outputs)
            prompt = "%s\n\nPrior agents' findings:\n%s" % (task, lines)
        outputs.append(json.loads(noop(json.dumps(spec, separators=(",", ":")), prompt)))
    return json.dumps({"task": task, "outputs": outputs, "final_summary": ""})


def plain_pool(agents, task):
    def one(spec):
        return json.loads(noop(json.dumps(spec, separators=(",", ":")), task))

    with ThreadPoolExecutor(max_workers=len(agents)) as pool:
        outputs = list(pool.map(one, agents))
    return json.dumps({"task": task, "outputs": outputs, "final_summary": ""})


def timed(fn):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    print("%-12s %6s %12s %12s %14s %12s %10s" % ("mode", "agents", "swarm us/turn", "loop us/turn",
                                                "overhead us/turn", "pool us/turn", "vs pool"))
    for mode in ("sequential", "parallel"):
        for n in (100, 1000):
            agents = specs(n)
            agents_json = json.dumps(agents)
            swarm = timed(lambda: kiv_runtime.run_swarm(mode, agents_json, "task", noop))
            loop = timed(lambda: plain_loop(agents, "task", mode == "sequential"))
            per_turn = swarm / n * 1e6
            loop_per_turn = loop / n * 1e6
            row = "%-12s %6d %12.1f %12.1f %14.1f" % (mode, n, per_turn, loop_per_turn, per_turn - loop_per_turn)
            if mode == "parallel":
                pool = timed(lambda: plain_pool(agents, "task"))
                row += " %12.1f %10.2f" % (pool / n * 1e6, swarm / pool)
            print(row)


if __name__ == "__main__":
    main()
