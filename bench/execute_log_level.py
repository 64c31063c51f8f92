"""execute() with 1,000 no-op Python tool calls with logging shown from INFO up
(logging.basicConfig(level=logging.INFO), the usual set-up of a program that wants to see what
runs) against the same at WARNING, the two measured side by side in every round. The events of a
plan's actions are debug events, so INFO should cost next to nothing: the target is a ratio within
1.2x. Then the same at DEBUG, every action's record delivered to a handler that computes for a
millisecond a record: the delivery steps aside for the plan's tool calls, so the plan should not
wait for it either (same target); the records it cannot keep up with are dropped and counted.

Then DEBUG with a handler that keeps up (it counts its records): the time of `execute` and of the
delivery of all its records, and a quick handler's share of a flood (one caller running plans
back to back for a while, every record wanted: what reaches the handler of what the plans made,
the rest dropped and counted), with the cores to itself and beside a busy loop on each of them.
Given the directory of another build of the module (REFERENCE, put first on PYTHONPATH as the
module's own is), the two run in child interpreters taking turns: the ratio of the times is the
module's against the reference's (target: within 1.15x), and the shares are printed side by side
(target: the module's at least the reference's); without it, the times are against the same
plans at WARNING.

    PYTHONPATH=build-bench/python python3 bench/execute_log_level.py [REFERENCE]   (after scripts/bench.sh)

With a reference, three more figures of the same two, in child interpreters taking turns: the
time of `import kiv_runtime`; a program's end with a plan's DEBUG records queued (the time from its
last call to its end, and how many of the records its handler got: all of them); and the forks of a
program whose handler takes a fifth of a second a record, records queued (the median and the
longest time an `os.fork()` takes in the parent: a fork waits for the record in hand, once).

Pin it to the cores the comparison is about (taskset -c 0,1): the children inherit it.
"""
import json
import logging
import os
import statistics
import subprocess
import sys
import threading
import time

N = 1000
ROUNDS = 9
TARGET = 1.2
KEEPING_UP_TARGET = 1.15
CHILDREN = 7           # child interpreters of each module timing a plan, taking turns
FLOOD_CHILDREN = 5     # and flooding
FLOOD_SECONDS = 1.5


def noop(name, params_json):
    return "null"


proposal = json.dumps({"id": "bench", "actions": [
    {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i}} for i in range(N)]})


def execute_at(level):
    import kiv_runtime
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


class Counting(logging.Handler):
    """A handler that keeps up: it counts the module's records, and the drops the module says."""

    def __init__(self):
        super().__init__()
        self.records = 0
        self.dropped = 0
        self.target = None
        self.reached = threading.Event()

    def emit(self, record):
        if record.msg.startswith("log events dropped"):
            self.dropped += record.count
            return
        self.records += 1
        if self.target is not None and self.records >= self.target:
            self.reached.set()

    def expect(self, more):
        self.reached.clear()
        self.target = self.records + more


def paired(first, second):
    pairs = [(execute_at(first), execute_at(second)) for _ in range(ROUNDS)]
    return (statistics.median(a for a, _ in pairs), statistics.median(b for _, b in pairs),
            statistics.median(b / a for a, b in pairs))


def child(level, part):
    """In a child interpreter: the median time of execute and its delivery at `level`, or a
    flood's share."""
    if part == "import":
        start = time.perf_counter()
        import kiv_runtime  # noqa: F401
        return {"seconds": time.perf_counter() - start}
    import kiv_runtime
    if part == "forks":
        return forks_beside_a_slow_handler(kiv_runtime)
    counting = Counting()
    root = logging.getLogger()
    root.addHandler(counting)
    root.setLevel(level)
    kiv_runtime.execute(proposal, ["noop"], noop)  # warm up the runtime and the delivery
    time.sleep(0.3)
    per_plan = counting.records  # the records one plan makes at this level
    out = {"records": per_plan}
    if part == "time":
        times = []
        for _ in range(ROUNDS):
            counting.expect(per_plan)
            start = time.perf_counter()
            kiv_runtime.execute(proposal, ["noop"], noop)
            if per_plan:
                counting.reached.wait(60)
            times.append(time.perf_counter() - start)
        out["seconds"] = statistics.median(times)
    else:
        # One caller, plans back to back; then the records still queued and the drop warning
        # (said once no event has been dropped for a second) come in.
        records, dropped = counting.records, counting.dropped
        end = time.monotonic() + FLOOD_SECONDS
        plans = 0
        while time.monotonic() < end:
            kiv_runtime.execute(proposal, ["noop"], noop)
            plans += 1
        time.sleep(2.0)
        delivered, lost = counting.records - records, counting.dropped - dropped
        out.update(share=delivered / (delivered + lost) if delivered + lost else 1.0, plans=plans)
    root.setLevel(logging.WARNING)  # nothing more is made for the exit to deliver
    return out


class Slow(logging.Handler):
    """A handler that takes a fifth of a second a record, with its lock, as Handler.handle takes it."""

    def emit(self, record):
        time.sleep(0.2)


FORKS = 10


def forks_beside_a_slow_handler(kiv_runtime):
    root = logging.getLogger()
    root.addHandler(Slow())
    root.setLevel(logging.DEBUG)
    kiv_runtime.execute(proposal, ["noop"], noop)  # a thousand records queued behind the handler
    took = []
    for _ in range(FORKS):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took.append(time.perf_counter() - start)
        os.waitpid(pid, 0)
    root.setLevel(logging.CRITICAL)
    return {"median": statistics.median(took), "longest": max(took)}


EXIT_PROGRAM = """
import atexit, json, logging, sys, time
delivered = []
atexit.register(lambda: print(json.dumps([len(delivered), time.perf_counter() - ended[0]]), flush=True))
import kiv_runtime
class Keep(logging.Handler):
    def emit(self, record):
        delivered.append(record)
logging.getLogger("kiv_runtime").addHandler(Keep())
logging.getLogger("kiv_runtime").setLevel(logging.DEBUG)
proposal = json.dumps({"id": "p", "actions": [
    {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {}} for i in range(200)]})
kiv_runtime.execute(proposal, ["noop"], lambda name, params: "null")
ended = [time.perf_counter()]
"""


def exit_run(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (path, os.environ.get("PYTHONPATH")) if p))
    done = subprocess.run([sys.executable, "-c", EXIT_PROGRAM], env=env, capture_output=True, text=True, check=True)
    delivered, seconds = json.loads(done.stdout.strip().splitlines()[-1])
    return {"delivered": delivered, "seconds": seconds}


def compare_life(reference):
    own_path = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    sides = [("module", own_path), ("reference", reference)]
    runs = {name: [] for name, _ in sides}
    for _ in range(CHILDREN * 3):
        for name, path in sides:
            runs[name].append(child_run(path, "WARNING", "import"))
    print(f"import kiv_runtime ({CHILDREN * 3} child interpreters each, taking turns):")
    for name, _ in sides:
        print(f"  {name:<11} {statistics.median(r['seconds'] for r in runs[name]) * 1e3:8.2f} ms")
    ratio = statistics.median(m["seconds"] / r["seconds"] for m, r in zip(runs["module"], runs["reference"]))
    print(f"  ratio:      {ratio:8.2f}x (module against reference, median of {CHILDREN * 3} pairs; target: within 1.05x)")

    runs = {name: [] for name, _ in sides}
    for _ in range(CHILDREN):
        for name, path in sides:
            runs[name].append(exit_run(path))
    print("a program's end with a plan's 200 DEBUG records just made (records its handler got; the end's time):")
    for name, _ in sides:
        got = sorted(r["delivered"] for r in runs[name])
        print(f"  {name:<11} {got[0]}-{got[-1]} of 200, {statistics.median(r['seconds'] for r in runs[name]) * 1e3:8.2f} ms")

    runs = {name: [] for name, _ in sides}
    for _ in range(3):
        for name, path in sides:
            runs[name].append(child_run(path, "DEBUG", "forks"))
    print(f"{FORKS} forks with a fifth of a second a record, records queued (median and longest fork):")
    for name, _ in sides:
        median = statistics.median(r["median"] for r in runs[name])
        longest = max(r["longest"] for r in runs[name])
        print(f"  {name:<11} {median * 1e3:8.2f} ms, longest {longest * 1e3:8.2f} ms")


def child_run(path, level, part):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (path, os.environ.get("PYTHONPATH")) if p))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", level, part], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def taking_turns(sides, part, children):
    runs = {name: [] for name, _, _ in sides}
    for _ in range(children):
        for name, path, level in sides:
            runs[name].append(child_run(path, level, part))
    return runs


class BusyLoops:
    """One busy loop on each core this process may run on, as a loaded machine has them."""

    def __enter__(self):
        loop = "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass"
        self.loops = [subprocess.Popen([sys.executable, "-c", loop, str(core)]) for core in sorted(os.sched_getaffinity(0))]
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            p.kill()
            p.wait()


def compare_keeping_up(reference):
    own_path = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if reference:
        sides = [("module", own_path, "DEBUG"), ("reference", reference, "DEBUG")]
    else:
        sides = [("at WARNING", own_path, "WARNING"), ("at DEBUG", own_path, "DEBUG")]
    runs = taking_turns(sides, "time", CHILDREN)
    records = {name: runs[name][0]["records"] for name, _, level in sides if level == "DEBUG"}
    print(f"DEBUG, a handler that keeps up (records a plan: {', '.join(f'{n} {r}' for n, r in records.items())}; "
          f"{CHILDREN} child interpreters each, taking turns):")
    for name, _, _ in sides:
        seconds = statistics.median(r["seconds"] for r in runs[name])
        print(f"  {name:<11} execute and its delivery {seconds * 1e3:8.2f} ms")
    (first, _, _), (second, _, _) = sides
    measured, baseline = (first, second) if reference else (second, first)
    ratio = statistics.median(m["seconds"] / b["seconds"] for m, b in zip(runs[measured], runs[baseline]))
    target = f"; target: within {KEEPING_UP_TARGET}x" if reference else ""
    print(f"  ratio:      {ratio:8.2f}x ({measured} against {baseline}, median of {CHILDREN} pairs{target})")

    flooding = [side for side in sides if side[2] == "DEBUG"]
    cores = len(os.sched_getaffinity(0))
    for label, load in (("its cores to itself", None), (f"beside a busy loop on each of its {cores} cores", BusyLoops)):
        if load is None:
            runs = taking_turns(flooding, "flood", FLOOD_CHILDREN)
        else:
            with load():
                runs = taking_turns(flooding, "flood", FLOOD_CHILDREN)
        print(f"  a quick handler's share of a flood from one caller ({FLOOD_SECONDS} s of plans), {label}:")
        for name, _, _ in flooding:
            shares = sorted(r["share"] for r in runs[name])
            plans = statistics.median(r["plans"] for r in runs[name])
            # What a faster module's plans make more of, its delivery has more to keep up with.
            rate = statistics.median(r["share"] * r["plans"] * r["records"] for r in runs[name]) / FLOOD_SECONDS
            print(f"    {name:<11} median {statistics.median(shares):.0%} ({shares[0]:.0%}-{shares[-1]:.0%}; "
                  f"{plans:.0f} plans, {rate:,.0f} records delivered a second)")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        print(json.dumps(child(getattr(logging, sys.argv[2]), sys.argv[3])))
        return
    reference = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
    if reference and not os.path.exists(os.path.join(reference, "kiv_runtime.abi3.so")):
        sys.exit(f"no kiv_runtime.abi3.so in {reference}")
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

    compare_keeping_up(reference)
    if reference:
        compare_life(reference)


if __name__ == "__main__":
    main()
