"""execute() with 1,000 no-op Python tool calls against a plain Python loop calling the same
function 1,000 times with the same JSON encoding and decoding; then the throughput of 8 threads
calling execute() at once against one thread doing the same calls.

    PYTHONPATH=build-bench/python python3 bench/execute_overhead.py   (after scripts/bench.sh)
"""
import json
import statistics
import threading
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


THREADS = 8
CALLS_PER_THREAD = 20


def threaded_seconds(threads):
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        for _ in range(CALLS_PER_THREAD):
            kiv_runtime.execute(proposal, ["noop"], noop)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def main():
    kiv_runtime.execute(proposal, ["noop"], noop)  # warm up the runtime
    reference = timed(plain_loop)
    engine = timed(lambda: kiv_runtime.execute(proposal, ["noop"], noop))
    print(f"plain loop:  {reference * 1e3:8.2f} ms for {N} calls ({reference / N * 1e6:.2f} us/call)")
    print(f"execute:     {engine * 1e3:8.2f} ms for {N} calls ({engine / N * 1e6:.2f} us/call)")
    print(f"ratio:       {engine / reference:8.1f}x, engine overhead {(engine - reference) / N * 1e6:.2f} us/call")
    one = statistics.median(threaded_seconds(1) for _ in range(3))
    many = statistics.median(threaded_seconds(THREADS) for _ in range(3))
    # Throughput of THREADS callers over that of one caller doing its share of the work.
    scaling = (THREADS * CALLS_PER_THREAD / many) / (CALLS_PER_THREAD / one)
    print(f"{THREADS} threads:   {scaling:8.2f}x the throughput of one caller")


if __name__ == "__main__":
    main()
