"""Several execute runs at once on threads of their own, and runs still going when the
interpreter exits."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv_runtime

JOIN_LIMIT = 60


def tool_actions(count, tool="t", **fields):
    return [{"id": f"a{i}", "type": "tool_call", "tool": tool, "parameters": {"i": i}, **fields}
            for i in range(count)]


def execute(actions, tool_fn, tools=("t",)):
    return json.loads(kiv_runtime.execute(json.dumps({"id": "p", "actions": actions}), list(tools), tool_fn))


def start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def join(*threads):
    for thread in threads:
        thread.join(JOIN_LIMIT)
        assert not thread.is_alive(), "a run did not end"


@contextlib.contextmanager
def busy_runs(count):
    """Runs of many short tool calls on `count` threads until the block ends, so that calls of
    several runs are in flight at once; each run checks that it got its own tool's answers."""
    stop = threading.Event()
    problems = []
    idents = set()

    def loop(n):
        def tool(name, params_json):
            idents.add(threading.get_ident())
            return json.dumps({"n": n, "i": json.loads(params_json)["i"]})

        while not stop.is_set():
            result = execute(tool_actions(200), tool)
            outputs = [r.get("output") for r in result["results"]]
            if outputs != [{"n": n, "i": i} for i in range(200)]:
                problems.append((n, result["results"][:3]))

    threads = [start(loop, n) for n in range(count)]
    try:
        yield idents
    finally:
        stop.set()
        join(*threads)
    assert problems == []

EXIT_WHILE_RUNNING = textwrap.dedent("""
    import json, sys, threading, time
    import kiv_runtime

    proposal = json.dumps({"id": "p", "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "t"} for i in range(500)]})

    def tool(name, params_json):
        if sys.argv[1] == "sleeping":
            time.sleep(0.001)
        return "null"

    def worker():
        while True:
            kiv_runtime.execute(proposal, ["t"], tool)

    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("tool", ["short", "sleeping"])
def test_interpreter_exit_while_daemon_threads_run_tools(tool):
    # The interpreter ends a daemon thread that asks for its lock once it finalizes; a thread of
    # a run (taking the lock for a tool call, or back from a tool that slept) is parked instead,
    # and the process exits normally. The moment of exit falls differently each time.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kiv_runtime.__file__)))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_RUNNING, tool], env=env,
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr[-2000:]


def test_each_run_gets_its_own_answers_and_tool_failures():
    # Six runs at once, each with a tool function of its own that fails on some calls.
    def make_tool(n):
        def tool(name, params_json):
            i = json.loads(params_json)["i"]
            if i % 7 == 3:
                raise ValueError(f"run {n} call {i}")
            return json.dumps({"n": n, "i": i})
        return tool

    results = {}

    def worker(n):
        results[n] = execute(tool_actions(300, failure_behavior="skip"), make_tool(n))

    join(*[start(worker, n) for n in range(6)])
    for n in range(6):
        for i, r in enumerate(results[n]["results"]):
            if i % 7 == 3:
                assert (r["status"], r["error"]) == ("skipped", f"Python tool error: ValueError: run {n} call {i}")
            else:
                assert (r["status"], r["output"]) == ("succeeded", {"n": n, "i": i})


@pytest.mark.parametrize("raised", [SystemExit(3), KeyboardInterrupt()])
def test_a_stop_request_raised_in_one_run_ends_that_run_only(raised):
    calls = []

    def tool(name, params_json):
        calls.append(name)
        if len(calls) == 100:
            raise raised
        return "null"

    caught = {}

    def worker():
        try:
            execute(tool_actions(1000), tool)
        except BaseException as e:  # SystemExit and KeyboardInterrupt are not Exceptions
            caught["exception"] = e

    with busy_runs(3):
        join(start(worker))
    assert caught["exception"] is raised
    assert len(calls) == 100


@pytest.mark.usefixtures("default_sigint_handler")
def test_ctrl_c_reaches_the_main_threads_own_tool_while_other_runs_go_on():
    # The main thread's tool runs on the main thread even while other runs are active, and no
    # other run's tool ever runs there: Ctrl-C raises in the main thread's own run only.
    main = threading.get_ident()
    ran_on = []

    def sleeper(name, params_json):
        ran_on.append(threading.get_ident())
        time.sleep(5)
        return "null"

    def fire():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    with busy_runs(3) as idents:
        time.sleep(0.1)
        start(fire)
        with pytest.raises(KeyboardInterrupt):
            execute(tool_actions(1), sleeper)
    assert ran_on == [main]
    assert idents and main not in idents


def test_a_tool_waiting_for_another_runs_tool_does_not_hold_it_up():
    # Run A's tool waits on an event that only run B's last tool sets, while other runs keep
    # calls in flight: whichever thread makes A's call, B's calls still get made.
    a_waits = threading.Event()
    release = threading.Event()
    waited = {}

    def tool_a(name, params_json):
        a_waits.set()
        waited["released"] = release.wait(10)
        return "null"

    def tool_b(name, params_json):
        i = json.loads(params_json)["i"]
        if i == 0:
            waited["a_started"] = a_waits.wait(10)
        if i == 49:
            release.set()
        return "null"

    results = {}

    def run_a():
        results["a"] = execute(tool_actions(1), tool_a)

    def run_b():
        results["b"] = execute(tool_actions(50), tool_b)

    with busy_runs(3):
        time.sleep(0.05)
        join(start(run_a), start(run_b))
    assert waited == {"a_started": True, "released": True}
    for result in results.values():
        assert {r["status"] for r in result["results"]} == {"succeeded"}


def test_a_nested_execute_is_refused_while_other_runs_are_active():
    inner = json.dumps({"id": "inner", "actions": tool_actions(1)})
    refusals = []

    def tool(name, params_json):
        try:
            kiv_runtime.execute(inner, ["t"], tool)
        except BaseException as e:  # the panic exception is not an Exception
            refusals.append(type(e).__name__)
            raise RuntimeError("nested call refused") from None
        return "1"

    results = []

    def worker():
        results.append(execute(tool_actions(20, failure_behavior="skip"), tool))

    with busy_runs(3):
        join(*[start(worker) for _ in range(4)])
    assert refusals == ["PanicException"] * 80
    for result in results:
        assert {r["error"] for r in result["results"]} == {"Python tool error: RuntimeError: nested call refused"}
