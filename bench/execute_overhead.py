"""execute() with 1,000 no-op Python tool calls against a plain Python loop calling the same
function 1,000 times with the same JSON encoding and decoding.

    PYTHONPATH=build-bench/python python3 bench/execute_overhead.py   (after scripts/bench.sh)
"""
import json
import statistics
import time

import kiv_runtime

N = 1000
ROUNDS = 7


def noop(name, params_json):
    return "null"


proposal = json.dumps({"id": "bench", "actions": [
    {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i}} for i in range(N)]})


def plain_loop():
    out = []
    for i in range(N):
        out.append(json.loads(noop("noop", json.dumps({"i": i}))))
    return out


def timed(fn):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    kiv_runtime.execute(proposal, ["noop"], noop)  # warm up the runtime
    reference = timed(plain_loop)
    engine = timed(lambda: kiv_runtime.execute(proposal, ["noop"], noop))
    print(f"plain loop:  {reference * 1e3:8.2f} ms for {N} calls ({reference / N * 1e6:.2f} us/call)")
    print(f"execute:     {engine * 1e3:8.2f} ms for {N} calls ({engine / N * 1e6:.2f} us/call)")
    print(f"ratio:       {engine / reference:8.1f}x, engine overhead {(engine - reference) / N * 1e6:.2f} us/call")


if __name__ == "__main__":
    main()
