"""execute() with 1,000 no-op Python tool calls with logging shown from INFO up
(logging.basicConfig(level=logging.INFO), the usual set-up of a program that wants to see what
runs) against the same at WARNING, the two measured side by side in every round. The events of a
plan's actions are debug events, so INFO should cost next to nothing: the target is a ratio within
1.2x. Then the same at DEBUG, every action's record delivered to a handler that computes for a
millisecond a record: the delivery steps aside for the plan's tool calls, so the plan should not
wait for it either (same target); the records it cannot keep up with are dropped and counted.

    PYTHONPATH=build-bench/python python3 bench/execute_log_level.py   (after scripts/bench.sh)
"""
import json
import logging
import statistics
import time

import kiv_runtime

N = 1000
ROUNDS = 9
TARGET = 1.2


def noop(name, params_json):
    return "null"


proposal = json.dumps({"id": "bench", "actions": [
    {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i}} for i in range(N)]})


def execute_at(level):
    # setLevel is seen by the module at once; the handler basicConfig installed stays.
    logging.getLogger().setLevel(level)
    start = time.perf_counter()
    kiv_runtime.execute(proposal, ["noop"], noop)
    return time.perf_counter() - start


class Computing(logging.Handler):
    """A handler that computes for a millisecond a record, as a heavy formatter might."""

    def emit(self, record):
        end = time.perf_counter() + 0.001
        while time.perf_counter() < end:
            pass


def paired(first, second):
    pairs = [(execute_at(first), execute_at(second)) for _ in range(ROUNDS)]
    return (statistics.median(a for a, _ in pairs), statistics.median(b for _, b in pairs),
            statistics.median(b / a for a, b in pairs))


def main():
    logging.basicConfig(level=logging.INFO)
    execute_at(logging.WARNING)  # warm up the runtime
    execute_at(logging.INFO)
    # WARNING then INFO in every round, so that both see the same load on a busy machine.
    pairs = [(execute_at(logging.WARNING), execute_at(logging.INFO)) for _ in range(ROUNDS)]
    warning = statistics.median(w for w, _ in pairs)
    info = statistics.median(i for _, i in pairs)
    ratio = statistics.median(i / w for w, i in pairs)
    print(f"at WARNING:  {warning * 1e3:8.2f} ms for {N} calls ({warning / N * 1e6:.2f} us/call)")
    print(f"at INFO:     {info * 1e3:8.2f} ms for {N} calls ({info / N * 1e6:.2f} us/call)")
    print(f"ratio:       {ratio:8.2f}x (median of {ROUNDS} rounds; target: within {TARGET}x)")

    root = logging.getLogger()
    for handler in list(root.handlers):
        root.removeHandler(handler)
    root.addHandler(Computing())
    warning, debug, ratio = paired(logging.WARNING, logging.DEBUG)
    print(f"a 1 ms handler, WARNING: {warning * 1e3:8.2f} ms")
    print(f"a 1 ms handler, DEBUG:   {debug * 1e3:8.2f} ms")
    print(f"ratio:       {ratio:8.2f}x (median of {ROUNDS} rounds; target: within {TARGET}x)")
    root.setLevel(logging.WARNING)  # the records still queued are not waited for at exit


if __name__ == "__main__":
    main()
