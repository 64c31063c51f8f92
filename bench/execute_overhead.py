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


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paired(reference, measured, rounds):
    """Medians of each side and of their ratio, the two measured one after the other in every
    round, so that both see the same load on a busy machine."""
    pairs = [(reference(), measured()) for _ in range(rounds)]
    return (statistics.median(r for r, _ in pairs), statistics.median(m for _, m in pairs),
            statistics.median(m / r for r, m in pairs))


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
    reference, engine, ratio = paired(lambda: seconds(plain_loop),
                                      lambda: seconds(lambda: kiv_runtime.execute(proposal, ["noop"], noop)),
                                      ROUNDS)
    print(f"plain loop:  {reference * 1e3:8.2f} ms for {N} calls ({reference / N * 1e6:.2f} us/call)")
    print(f"execute:     {engine * 1e3:8.2f} ms for {N} calls ({engine / N * 1e6:.2f} us/call)")
    print(f"ratio:       {ratio:8.2f}x, engine overhead {(engine - reference) / N * 1e6:.2f} us/call")
    # Throughput of THREADS callers over that of one caller doing its share of the work.
    one, many, inverse = paired(lambda: threaded_seconds(1), lambda: threaded_seconds(THREADS), 5)
    print(f"{THREADS} threads:   {THREADS / inverse:8.2f}x the throughput of one caller "
          f"(one: {one * 1e3:.1f} ms, {THREADS}: {many * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
