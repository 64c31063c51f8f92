"""run_map_reduce over 100 and 1,000 items and run_tournament of 32 and 256 competitors with no-op
agents, beside plain Python making the same agent calls in the same run: a 5-worker
ThreadPoolExecutor for the mappers, a loop for the matches. Prints microseconds per agent turn
for both and their ratio; the per-turn figures should stay flat across the sizes. The
tournament's competitors answer at once: a second reference runs them on a ThreadPoolExecutor as
wide as the field (the matches still in a loop), and a last column gives the ratio to it.

    PYTHONPATH=build-bench/python python3 bench/multi_patterns.py   (after scripts/bench.sh)
"""
import json
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import kiv_runtime

ROUNDS = 5
REPLY = '{"name":"a","answer":"ok","turns":1,"tool_calls":0,"duration_ms":0.0}'


def noop(spec_json, prompt):
    return REPLY


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}, "cache_control": False}


def call(name, prompt):
    return json.loads(noop(json.dumps(spec(name), separators=(",", ":")), prompt))


def plain_map_reduce(items):
    with ThreadPoolExecutor(max_workers=5) as pool:
        outputs = list(pool.map(lambda p: call("m_%d" % p[0], "task\n\nProcess this item: " + p[1]),
                                enumerate(items)))
    lines = "\n".join("- [%s] %s" % ("m_%d" % i, o["answer"][:300]) for i, o in enumerate(outputs))
    call("r", "Original task: task\n\nResults from %d sub-agents:\n%s" % (len(items), lines))


def plain_tournament(n, pooled=False):
    if pooled:
        with ThreadPoolExecutor(max_workers=n) as pool:
            current = list(pool.map(lambda i: ("c%d" % i, call("c%d" % i, "task")["answer"]), range(n)))
    else:
        current = [("c%d" % i, call("c%d" % i, "task")["answer"]) for i in range(n)]
    while len(current) > 1:
        nxt = []
        for i in range(0, len(current) - 1, 2):
            a, b = current[i], current[i + 1]
            call("judge_%s_vs_%s" % (a[0], b[0]), "## Candidate A\n%s\n\n## Candidate B\n%s" % (a[1], b[1]))
            nxt.append(a)
        if len(current) % 2:
            nxt.append(current[-1])
        current = nxt


def timed(fn):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(label, size, turns, ours, plain, pooled=None):
    row = "%-12s %6d %14.1f %14.1f %8.2f" % (label, size, ours / turns * 1e6, plain / turns * 1e6, ours / plain)
    if pooled is not None:
        row += " %14.1f %8.2f" % (pooled / turns * 1e6, ours / pooled)
    print(row)


def main():
    print("%-12s %6s %14s %14s %8s %14s %8s" % ("pattern", "size", "ours us/turn", "plain us/turn", "ratio",
                                               "pooled us/turn", "ratio"))
    mapper, reducer = json.dumps(spec("m")), json.dumps(spec("r"))
    for n in (100, 1000):
        items = ["item %d" % i for i in range(n)]
        items_json = json.dumps(items)
        ours = timed(lambda: kiv_runtime.run_map_reduce(mapper, reducer, "task", items_json, noop))
        plain = timed(lambda: plain_map_reduce(items))
        report("map_reduce", n, n + 1, ours, plain)
    judge = json.dumps(spec("judge"))
    for n in (32, 256):
        competitors = json.dumps([spec("c%d" % i) for i in range(n)])
        ours = timed(lambda: kiv_runtime.run_tournament(competitors, judge, "task", noop))
        plain = timed(lambda: plain_tournament(n))
        pooled = timed(lambda: plain_tournament(n, pooled=True))
        report("tournament", n, 2 * n - 1, ours, plain, pooled)


if __name__ == "__main__":
    main()
