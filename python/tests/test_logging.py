"""The system's log events in Python's standard logging: one logger per target under
kiv_runtime, warnings and errors on standard error with no set-up, the rest once a level asks for
them; delivered by a thread of the module, so that no thread that emits waits for the interpreter
lock, a handler may call the module, and an exit delivers what is queued without hanging.

Each scenario runs in a child interpreter of its own (the supervisor reads HOME once, and the
logging set-up is the process's): the child asserts and prints what the parent checks."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import kiv_runtime
from private_programs import private_program

AGENT = private_program(os.path.join(os.path.dirname(__file__), "..", "..", "testing", "stand-ins", "agent"))
MODULE_DIR = os.path.dirname(kiv_runtime.__file__)
BUILD = os.environ.get("KIV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")

BASE = textwrap.dedent("""
    import json, os, re, sys, threading, time
    import kiv_runtime as k
    AGENT = %r
    KIV = os.path.join(os.environ["HOME"], ".kiv")
    LOGS = os.path.join(KIV, "logs")

    def eventually(check, limit=60.0, seen=lambda: ""):
        end = time.monotonic() + limit
        while not check():
            assert time.monotonic() < end, f"condition not met in time {seen()}"
            time.sleep(0.02)

    def spec(id, *args, **more):
        return json.dumps({"id": id, "name": id, "command": AGENT, "args": list(args), **more})

    def refused(id, **more):
        # An agent whose log is a symbolic link: its start is refused.
        os.makedirs(LOGS, exist_ok=True)
        os.symlink(os.path.join(KIV, "elsewhere"), os.path.join(LOGS, id + ".stdout.log"))
        k.agents_upsert(spec(id, "sleep", "30", **{"max_restarts": 0, **more}))

    def run_plans(threads):
        # Threads running plans of 50 no-op tools back to back until the function answered is
        # called, which stops and joins them.
        proposal = json.dumps({"id": "p", "actions": [
            {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {}} for i in range(50)]})
        stop = threading.Event()
        def run():
            while not stop.is_set():
                k.execute(proposal, ["noop"], lambda name, params: "null")
        running = [threading.Thread(target=run) for _ in range(threads)]
        for t in running:
            t.start()
        def stopped():
            stop.set()
            for t in running:
                t.join()
        return stopped
""") % AGENT

RECORDS = textwrap.dedent(r"""
    class Records(logging.Handler):
        # Keeps what reaches it; `matching` reads them under the handler's lock.
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.records = []

        def emit(self, record):
            self.records.append(record)

        def matching(self, message):
            # The records of an event: its message, then its fields or nothing.
            with self.lock:
                return [r for r in self.records if re.match(re.escape(message) + r"( [\w.]+=|$)", r.msg)]
""")


def run_child(tmp_path, body, with_logging=True, timeout=120):
    """Runs body in a child interpreter with a HOME of its own, after the helpers above (and,
    with_logging, logging imported before the module, and the Records handler); returns it
    finished."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_DAEMON") and k != "HOME"}
    env["PYTHONPATH"] = MODULE_DIR
    env["HOME"] = str(tmp_path / "home")
    os.makedirs(env["HOME"], exist_ok=True)
    script = ("import logging\n" + BASE + RECORDS if with_logging else BASE) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_a_refused_start_says_spawn_failed_on_stderr_with_no_set_up(tmp_path):
    # A program that never imports logging: the error is written to standard error as logging's
    # last resort writes it, its fields in the text, and the module imports nothing for it (an
    # import of its own could be cut by a fork in another thread).
    done = run_child(tmp_path, """
        assert "logging" not in sys.modules
        refused("n")
        k.agents_start("n")
        view = json.loads(k.agents_wait("n", '["errored"]', 60))
        assert (view["status"], view["last_exit_code"]) == ("errored", -1)
        k.agents_list()  # a later call, and the exit, import nothing either
        import atexit
        atexit.register(lambda: print("logging" in sys.modules, flush=True))
    """, with_logging=False)
    assert done.stdout == "False\n"
    log = tmp_path / "home" / ".kiv" / "logs" / "n.stdout.log"
    assert done.stderr == f"spawn failed agent=n error=\"failed to open log file '{log}': it is a symbolic link\"\n"


def test_a_refused_start_reaches_a_handler_on_kiv_runtime_as_a_record(tmp_path):
    run_child(tmp_path, """
        records = Records()
        logging.getLogger("kiv_runtime").addHandler(records)
        refused("n")
        before = time.time()
        k.agents_start("n")
        eventually(lambda: records.matching("spawn failed"))
        [r] = records.matching("spawn failed")
        log = os.path.join(LOGS, "n.stdout.log")
        reason = f"failed to open log file '{log}': it is a symbolic link"
        assert (r.name, r.levelno, r.levelname) == ("kiv_runtime.registry.supervisor", logging.ERROR, "ERROR")
        assert r.getMessage() == f'spawn failed agent=n error="{reason}"'
        assert (r.agent, r.error) == ("n", reason)
        assert before <= r.created <= time.time() and r.msecs == int((r.created % 1) * 1000)
        assert (r.pathname, r.lineno, r.args, r.exc_info) == ("(unknown file)", 0, (), None)
        assert json.loads(k.agents_wait("n", '["errored"]', 60))["last_exit_code"] == -1
        assert json.loads(k.agents_health()) == [{"id": "n", "command": AGENT, "ok": True}]
    """)


def test_a_rotation_that_fails_warns_once_and_says_the_retries_at_debug(tmp_path):
    # `.1` a directory: every rotation fails at its write; the first failure is a warning, the
    # tries after it debug records, which the sub-logger's level set after import lets through.
    # The agent writes for long enough to pass the limit again after a try.
    run_child(tmp_path, """
        records = Records()
        logging.getLogger("kiv_runtime").addHandler(records)
        logging.getLogger("kiv_runtime.registry").setLevel(logging.DEBUG)
        os.makedirs(os.path.join(LOGS, "loud.stdout.log.1"))
        k.agents_upsert(spec("loud", "flood", "100000000", "sleep", "300"))
        k.agents_start("loud")
        try:
            eventually(lambda: records.matching("log rotation failed again"),
                       seen=lambda: ([r.getMessage() for r in records.records], k.agents_list()))
        finally:
            k.agents_stop("loud", "kill")
        [warning] = records.matching("log rotation failed")
        assert (warning.name, warning.levelno) == ("kiv_runtime.registry.supervisor", logging.WARNING)
        assert (warning.log, warning.step) == (os.path.join(LOGS, "loud.stdout.log"), "write") and warning.retry_ms > 0
        assert warning.error and warning.error in warning.getMessage()
        assert all(r.levelno == logging.DEBUG for r in records.matching("log rotation failed again"))
    """)


def test_events_below_their_level_are_never_queued_and_a_level_change_is_seen_at_once(tmp_path):
    # Every record the module delivers is first asked of its logger (isEnabledFor): with the
    # levels at their defaults a flood of debug events asks nothing, and the error that follows
    # it, delivered in order behind anything queued, is the only question.
    run_child(tmp_path, """
        asked = []
        real = logging.Logger.isEnabledFor
        def counting(self, level):
            if self.name.startswith("kiv_runtime"):
                asked.append((self.name, level))
            return real(self, level)
        logging.Logger.isEnabledFor = counting
        records = Records()
        logging.getLogger("kiv_runtime").addHandler(records)

        def plan(n):
            return json.dumps({"id": "p", "actions": [
                {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {}} for i in range(n)]})

        def flood_then_refuse(id, n=2000):
            k.execute(plan(n), ["noop"], lambda name, params: "null")
            refused(id)
            k.agents_start(id)
            eventually(lambda: any(r.agent == id for r in records.matching("spawn failed")))

        flood_then_refuse("quiet")
        assert asked == [("kiv_runtime.registry.supervisor", logging.ERROR)], asked[:5]
        assert not records.matching("action completed")

        # A level set after import lets the engine's events through from then on; one per action,
        # they are debug events (INFO shows none of them).
        logging.getLogger("kiv_runtime.engine").setLevel(logging.INFO)
        k.execute(plan(50), ["noop"], lambda name, params: "null")
        logging.getLogger("kiv_runtime.engine").setLevel(logging.DEBUG)
        k.execute(plan(50), ["noop"], lambda name, params: "null")
        eventually(lambda: len(records.matching("action completed")) == 50)
        done = records.matching("action completed")[0]
        assert (done.name, done.levelno, done.status) == ("kiv_runtime.engine.executor", logging.DEBUG, "succeeded")

        # And back: nothing queued again.
        logging.getLogger("kiv_runtime.engine").setLevel(logging.NOTSET)
        del asked[:]
        flood_then_refuse("quiet-again")
        assert asked == [("kiv_runtime.registry.supervisor", logging.ERROR)], asked[:5]
        assert len(records.matching("action completed")) == 50

        # basicConfig at DEBUG shows the debug events, a field named like a record's own
        # attribute (a stage's "name") under the name kiv_name.
        logging.basicConfig(level=logging.DEBUG)
        k.register_agent_runner(lambda spec, prompt: "{}")
        workflow = {"id": "w", "name": "W", "start": "m", "stages": [{"id": "m", "name": "merge", "step": {
            "type": "proposal", "proposal": {"id": "m", "actions": [
                {"id": "mark", "type": "state_write", "parameters": {"key": "k", "value": 1}}]}}}], "edges": []}
        assert json.loads(k.run_workflow(json.dumps(workflow)))["status"] == "completed"
        eventually(lambda: records.matching("executing stage"))
        stage = records.matching("executing stage")[0]
        assert (stage.name, stage.levelno, stage.stage, stage.kiv_name, stage.iteration) == (
            "kiv_runtime.workflow.engine", logging.DEBUG, "m", "merge", 1)
        assert stage.getMessage() == "executing stage stage=m name=merge iteration=1"
    """)


def test_a_worker_emits_while_python_holds_the_lock_and_a_handler_may_call_the_module(tmp_path):
    # The main thread keeps the interpreter lock for seconds in one C call (a ctypes PyDLL call
    # does not let it go) while the supervisor's worker fails the agent's two starts, a second
    # apart: the worker goes on meanwhile, its records carry the time they happened, and they
    # are delivered once the lock is free. Their handler then starts another refused agent and
    # waits for it, which logs on its own.
    run_child(tmp_path, """
        import ctypes
        records = Records()
        nested = []
        class Calling(logging.Handler):
            def emit(self, record):
                if getattr(record, "agent", None) == "n" and not nested:
                    nested.append(True)
                    refused("m")
                    k.agents_start("m")
                    nested.append(json.loads(k.agents_wait("m", '["errored"]', 60))["status"])
        logging.getLogger("kiv_runtime").addHandler(records)
        logging.getLogger("kiv_runtime").addHandler(Calling())

        refused("n", backoff_secs=1, max_restarts=1)
        libc = ctypes.PyDLL(None)
        k.agents_start("n")
        held_from = time.time()
        libc.usleep(3_000_000)
        held_to = time.time()
        assert {a["id"]: a["status"] for a in json.loads(k.agents_list())}["n"] == "errored"  # the worker went on
        eventually(lambda: len([r for r in records.matching("spawn failed") if r.agent == "n"]) == 2)
        first, second = [r for r in records.matching("spawn failed") if r.agent == "n"]
        assert first.created <= second.created and held_from <= second.created <= held_to
        eventually(lambda: len(nested) == 2)
        assert nested[1] == "errored" and [r.agent for r in records.matching("spawn failed")].count("m") == 1
    """)


def test_an_exit_with_events_queued_delivers_them_and_a_stuck_handler_holds_it_only_briefly(tmp_path):
    # The main thread keeps the lock (a long switch interval) from the call that queues fifty
    # warnings on it (fifty unreadable checkpoints) to its end: the exit delivers them.
    done = run_child(tmp_path, """
        runs = os.path.join(os.environ["HOME"], "runs")
        os.makedirs(runs)
        for i in range(50):
            with open(os.path.join(runs, f"c{i:02}.json"), "w") as f:
                f.write("{")
        sys.setswitchinterval(100)
        assert k.list_paused_workflows(runs) == "[]"
        print("leaving")
    """, with_logging=False)
    assert done.stdout == "leaving\n"
    lines = done.stderr.splitlines()
    assert [line.split()[5] for line in lines] == [f"run_id=c{i:02}" for i in range(50)], done.stderr
    assert all(line.startswith("skipping unreadable/corrupt checkpoint in list_summaries run_id=") for line in lines)

    # A handler that never returns (and holds no lock of logging's, which its shutdown would wait
    # for): the exit waits for it a moment, then ends all the same.
    done = run_child(tmp_path / "stuck", """
        entered = threading.Event()
        class Stuck(logging.Handler):
            def handle(self, record):
                entered.set()
                time.sleep(3600)
        logging.getLogger("kiv_runtime").addHandler(Stuck())
        refused("n")
        k.agents_start("n")
        assert entered.wait(60)
        refused("m")
        k.agents_start("m")  # queued behind the stuck handler
        k.agents_wait("m", '["errored"]', 60)
        print("leaving")
    """, timeout=60)
    assert done.stdout == "leaving\n"


EXIT_SHAPES = {
    # A handler that sleeps per record (with its lock, as Handler.handle takes it), hundreds of
    # records queued at the end.
    "slow handler": """
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.3)
        logging.getLogger("kiv_runtime").addHandler(Slow())
        logging.getLogger("kiv_runtime").setLevel(logging.DEBUG)
        k.execute(plan(300), ["noop"], lambda name, params: "null")
    """,
    # One that holds no lock and sleeps about as long as the exit lets the delivery go on.
    "sleeping without a lock": """
        class Sleeping(logging.Handler):
            def handle(self, record):
                time.sleep(1.0)
        logging.getLogger("kiv_runtime").addHandler(Sleeping())
        logging.getLogger("kiv_runtime").setLevel(logging.DEBUG)
        k.execute(plan(30), ["noop"], lambda name, params: "null")
    """,
    # The plainest program: basicConfig, a plan, its end, standard error a pipe read late.
    "standard error read late": """
        logging.basicConfig(level=logging.DEBUG)
        k.execute(plan(5000), ["noop"], lambda name, params: "null")
    """,
}

PLAN = textwrap.dedent("""
    def plan(n):
        return json.dumps({"id": "p", "actions": [
            {"id": f"a{i}", "type": "tool_call", "tool": "noop", "parameters": {}} for i in range(n)]})
""")


def child_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_DAEMON") and k != "HOME"}
    env["PYTHONPATH"] = MODULE_DIR
    env["HOME"] = str(home)
    os.makedirs(home, exist_ok=True)
    return env


# The two orders a program may import the module and logging in: each comes before the other's
# exit hooks.
IMPORT_ORDERS = {
    "logging first": ("import logging\n", ""),
    "the module first": ("", "import logging\n"),
}


def test_an_exit_never_ends_with_a_signal_whatever_the_handlers_do(tmp_path):
    # Each shape in several children at once, in each import order (before the delivery was
    # joined by the exit, half the slow-handler runs and a third of the others died of SIGSEGV or
    # SIGABRT): each ends with status 0, its last line printed.
    runs = {name: 6 for name in EXIT_SHAPES}
    children = []
    for order, (before, after) in IMPORT_ORDERS.items():
        for name, body in EXIT_SHAPES.items():
            script = before + BASE + after + PLAN + textwrap.dedent(body) + "\nprint('leaving', flush=True)\n"
            for i in range(runs[name]):
                home = tmp_path / f"{order.replace(' ', '-')}-{name.replace(' ', '-')}-{i}"
                child = subprocess.Popen([sys.executable, "-c", script], env=child_env(home), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                children.append((order, name, child))
    time.sleep(4)  # standard error is read only now: a handler writing to it waits meanwhile
    for order, name, child in children:
        out, err = child.communicate(timeout=240)
        assert (child.returncode, out) == (0, "leaving\n"), (order, name, child.returncode, err[-2000:])


# Where a program's last records come from at its end, and the order of its imports and of its own
# exit function (which makes records too): each step below, in the shape's order. Every record made
# before logging shuts down reaches a handler still open (a file opened in mode "w", which a record
# after its close would not reopen); every record made before the end is delivered (to standard
# error, as logging's last resort would write it after the shutdown too).
EXIT_STEPS = {
    "module": "import kiv_runtime as k",
    "logging": "import logging",
    # The program's own exit function, registered here (the module's name is read when it runs).
    "atexit": "atexit.register(lambda: k.list_paused_workflows(unreadable('at-exit')))",
    "handlers": textwrap.dedent("""\
        for handler in (logging.FileHandler(os.path.join(HOME, "records.log"), mode="w"), logging.StreamHandler()):
            handler.setFormatter(logging.Formatter("%(run_id)s"))
            logging.getLogger("kiv_runtime").addHandler(handler)"""),
    "last": "k.list_paused_workflows(unreadable('last'))",
    # Until the records so far are written: the delivery has begun before the exit.
    "delivered": textwrap.dedent("""\
        end = time.monotonic() + 60
        while len(open(os.path.join(HOME, "records.log")).read().split()) < 3:
            assert time.monotonic() < end
            time.sleep(0.01)"""),
    "shutdown": "logging.shutdown()",
    # After the program's own shutdown, which ends no delivery: the handlers as they are then (the
    # file, opened in mode "w", is closed for good; standard error is written as before).
    "after": "k.list_paused_workflows(unreadable('after'))",
}
# Each shape: its steps, the records its file holds, the records standard error shows.
EXIT_ORDER_SHAPES = {
    # The last records made just before the end, in each import order.
    "module, logging; records at the end": (["module", "logging", "handlers", "last"], ["last"], ["last"]),
    "logging, module; records at the end": (["logging", "module", "handlers", "last"], ["last"], ["last"]),
    "module, logging; the program shuts logging down": (
        ["module", "logging", "handlers", "last", "delivered", "shutdown", "after"], ["last"], ["last", "after"]),
    # The program's exit function, registered at each point between the imports. Registered
    # before logging is imported, it runs after logging's shutdown, as it would without the module.
    "module, exit function, logging": (
        ["module", "atexit", "logging", "handlers", "last", "delivered"], ["last"], ["last", "at-exit"]),
    "module, logging, exit function": (
        ["module", "logging", "atexit", "handlers", "last", "delivered"], ["last", "at-exit"], ["last", "at-exit"]),
    "logging, exit function, module": (
        ["logging", "atexit", "module", "handlers", "last", "delivered"], ["last", "at-exit"], ["last", "at-exit"]),
    "logging, module, exit function": (
        ["logging", "module", "atexit", "handlers", "last", "delivered"], ["last", "at-exit"], ["last", "at-exit"]),
}
EXIT_ORDER_PROGRAM = textwrap.dedent("""\
    import atexit, os, sys, time
    HOME = os.environ["HOME"]

    def unreadable(name):
        # A directory of three checkpoints that cannot be read: listing it makes three warnings.
        path = os.path.join(HOME, name)
        os.makedirs(path)
        for i in range(3):
            with open(os.path.join(path, f"{name}{i}.json"), "w") as f:
                f.write("{")
        return path
""")


def test_every_record_made_before_the_end_is_delivered_to_handlers_still_open_in_every_order(tmp_path):
    # Before, the module's exit hook ran after logging's shutdown when the module was imported
    # first (the last records went to closed handlers), and stopped the delivery before the exit
    # functions registered after it, or again at the first delivery, had run (their records were
    # dropped). Each shape three times, the children at once.
    children = []
    for name, (steps, in_file, on_stderr) in EXIT_ORDER_SHAPES.items():
        script = EXIT_ORDER_PROGRAM + "\n".join(EXIT_STEPS[step] for step in steps) + "\n"
        for i in range(3):
            home = tmp_path / f"{len(children)}"
            child = subprocess.Popen([sys.executable, "-c", script], env=child_env(home), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            children.append((name, in_file, on_stderr, home, child))
    for name, in_file, on_stderr, home, child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == 0, (name, err[-2000:])
        written = (home / "records.log").read_text().split()
        assert sorted(written) == sorted(f"{run}{i}" for run in in_file for i in range(3)), (name, written, err)
        assert sorted(err.split()) == sorted(f"{run}{i}" for run in on_stderr for i in range(3)), (name, err)


# A handler whose emit never returns (an HTTPHandler whose collector takes the connection and
# never answers: a socket that listens and never reads) holds the exit, since logging's shutdown
# takes its lock, as it would without the module; each remedy of the guide lets the program end.
STUCK_HANDLER_REMEDIES = {
    "none": "",
    "a default socket time-out": "import socket\nsocket.setdefaulttimeout(2)",
    "a time-out on the handler's connection": textwrap.dedent("""\
        class TimedHTTPHandler(logging.handlers.HTTPHandler):
            def getConnection(self, host, secure):
                connection = super().getConnection(host, secure)
                connection.timeout = 2
                return connection
        logging.handlers.HTTPHandler = TimedHTTPHandler"""),
}
STUCK_HANDLER = textwrap.dedent("""\
    import logging, logging.handlers, os, socket, sys
    import kiv_runtime
    REMEDY
    collector = socket.create_server(("127.0.0.1", 0))  # takes connections, never answers
    handler = logging.handlers.HTTPHandler(f"127.0.0.1:{collector.getsockname()[1]}", "/log")
    logging.getLogger("kiv_runtime").addHandler(handler)
    runs = os.path.join(os.environ["HOME"], "runs")
    os.makedirs(runs)
    with open(os.path.join(runs, "c.json"), "w") as f:
        f.write("{")
    kiv_runtime.list_paused_workflows(runs)  # one warning, which the handler sends
    print("leaving", flush=True)
""")


def test_the_remedies_for_a_handler_that_never_returns_let_the_program_end(tmp_path):
    children = {}
    for name, remedy in STUCK_HANDLER_REMEDIES.items():
        script = STUCK_HANDLER.replace("REMEDY", remedy)
        children[name] = subprocess.Popen([sys.executable, "-c", script], env=child_env(tmp_path / name.replace(" ", "-")),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stuck = children.pop("none")
    try:
        for name, child in children.items():
            out, err = child.communicate(timeout=120)
            assert (child.returncode, out) == (0, "leaving\n"), (name, err[-2000:])
            assert "TimeoutError" in err, (name, err[-2000:])  # the handler's own error, said by logging
        # Without one the program has said its last line and waits for ever, once the others ended.
        assert stuck.stdout.readline() == "leaving\n"
        assert stuck.poll() is None
    finally:
        stuck.kill()
        stuck.communicate()


@pytest.mark.fork
def test_a_child_of_fork_delivers_its_own_records_never_hangs_and_exits_at_once(tmp_path):
    # Four threads run plans with every event wanted while the main thread forks children: a
    # child never finds a lock of the delivery taken by a thread it does not have, delivers its
    # own event to its own handler (a delivery thread of its own), and none of the parent's
    # records; its exit waits for nothing (before, every child's exit waited a full second).
    done = run_child(tmp_path, """
        runs = os.path.join(os.environ["HOME"], "runs")
        os.makedirs(runs)
        with open(os.path.join(runs, "c0.json"), "w") as f:
            f.write("{")
        records = Records()
        logging.getLogger("kiv_runtime").addHandler(records)
        logging.getLogger("kiv_runtime").setLevel(logging.DEBUG)
        logging.getLogger("kiv_runtime").propagate = False
        stop_plans = run_plans(4)
        exits = []
        for n in range(12):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                with records.lock:
                    records.records.clear()
                k.list_paused_workflows(runs)
                end = time.monotonic() + 20
                while not records.matching("skipping unreadable/corrupt checkpoint in list_summaries") and time.monotonic() < end:
                    time.sleep(0.005)
                mine = len(records.matching("skipping unreadable/corrupt checkpoint in list_summaries")) == 1
                theirs = records.matching("action completed")
                print(f"{time.monotonic()}", flush=True)
                sys.exit(0 if mine and not theirs else 3)
            end = time.monotonic() + 60
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > end:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    raise AssertionError(f"child {n} hung")
                time.sleep(0.002)
            exits.append(time.monotonic())
            assert os.waitstatus_to_exitcode(status) == 0, n
        stop_plans()
        print("exits", json.dumps(exits))
    """)
    lines = done.stdout.splitlines()
    left = [float(line) for line in lines if not line.startswith("exits")]
    reaped = json.loads(lines[-1].split(" ", 1)[1])
    # The fastest of twelve: a load slows each exit, but only a wait makes every one take a second.
    assert len(left) == len(reaped) == 12 and min(r - l for l, r in zip(left, reaped)) < 0.8, done.stdout


# Children that end as they would without the module: the child of os.fork() made in a worker
# thread has that thread only, and no exit of the interpreter (its end is the thread's); the body
# runs in the child, on that thread, after the child's own record (`mine`). Each gives the records
# its process tree makes.
FORK_SHAPES = {
    "its thread returns": ("pass", ["child"]),
    "its thread calls sys.exit": ("sys.exit(3)", ["child"]),
    # The module's own threads made again in the child (the runtime's workers, the supervisor's).
    "its thread made the module's threads": ("k.agents_list()", ["child"]),
    "a thread of its own logs after it": (textwrap.dedent("""\
        def later():
            time.sleep(0.2)
            mine("later")
        threading.Thread(target=later).start()"""), ["child", "later"]),
    # One that threading does not count (before, the child ended as its first thread did).
    "a thread of _thread logs after it": (textwrap.dedent("""\
        import _thread
        def later():
            time.sleep(0.2)
            mine("later")
        _thread.start_new_thread(later, ())"""), ["child", "later"]),
    "a worker thread of it forks a grandchild": (textwrap.dedent("""\
        def grandchild():
            pid = os.fork()
            if pid == 0:
                mine("grandchild")
                return
            os.waitpid(pid, 0)
        inner = threading.Thread(target=grandchild)
        inner.start()
        inner.join()"""), ["child", "grandchild"]),
}


@pytest.mark.fork
def test_a_child_forked_in_a_thread_or_a_handler_ends_when_it_would_without_the_module(tmp_path):
    # Before, such a child never ended: the delivery thread the fork started (a daemon thread,
    # which only the interpreter's exit ends) kept it, and a handler's child returning from its
    # emit went back to waiting for records. Two threads of the parent run plans with every event
    # wanted while it forks in a thread; each shape three times, each child given 30 s.
    shapes = {name: body for name, (body, _) in FORK_SHAPES.items()}
    done = run_child(tmp_path, """
        out = os.path.join(os.environ["HOME"], "records.log")
        handler = logging.FileHandler(out)
        handler.setFormatter(logging.Formatter("%(process)d %(run_id)s"))
        handler.addFilter(lambda record: hasattr(record, "run_id"))
        logging.getLogger("kiv_runtime").addHandler(handler)
        logging.getLogger("kiv_runtime.engine").setLevel(logging.DEBUG)

        def mine(name):
            # One warning of this process: a checkpoint named after it that cannot be read.
            runs = os.path.join(os.environ["HOME"], "runs", f"{name}-{os.getpid()}")
            os.makedirs(runs)
            with open(os.path.join(runs, f"{name}.json"), "w") as f:
                f.write("{")
            k.list_paused_workflows(runs)

        def reap(pid, shape):
            end = time.monotonic() + 30
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > end:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    raise AssertionError(f"the child of {shape!r} did not end")
                time.sleep(0.005)

        def forking(shape, body, failed):
            try:
                pid = os.fork()
                if pid == 0:
                    mine("child")
                    exec(body)
                    return
                print(shape, pid, flush=True)
                reap(pid, shape)
            except BaseException as e:
                failed.append(e)

        stop_plans = run_plans(2)
        try:
            for shape, body in SHAPES.items():
                for n in range(3):
                    failed = []
                    worker = threading.Thread(target=forking, args=(shape, body, failed))
                    worker.start()
                    worker.join()
                    if failed:
                        raise failed[0]
        finally:
            stop_plans()

        # A handler that forks, whose child returns from emit: that child's delivery thread (the
        # parent's, forked in its handler) goes back to nothing, and the child ends.
        forked = []
        class Forking(logging.Handler):
            def emit(self, record):
                if getattr(record, "run_id", "").startswith("fork-here") and not forked:
                    pid = os.fork()
                    if pid == 0:
                        mine("handler-child")
                        return
                    forked.append(pid)
        logging.getLogger("kiv_runtime").addHandler(Forking())
        for n in range(3):
            del forked[:]
            mine(f"fork-here{n}")
            eventually(lambda: forked)
            print("a handler forks", forked[0], flush=True)
            reap(forked[0], "a handler forks")
        print("parent", os.getpid())
    """.replace("SHAPES", repr(shapes)))
    lines = [line.rsplit(" ", 1) for line in done.stdout.splitlines()]
    (_, parent), children = lines[-1], lines[:-1]
    by_process = {}
    for line in (tmp_path / "home" / "records.log").read_text().splitlines():
        pid, run = line.split(" ", 1)
        by_process.setdefault(pid, []).append(run)
    expected = {name: made for name, (_, made) in FORK_SHAPES.items()}
    expected["a handler forks"] = ["handler-child"]
    assert len(children) == 3 * len(expected)
    # Each child's own records, none of the parent's, and each grandchild's in a process of its own.
    for shape, pid in children:
        assert by_process.pop(pid, []) == [run for run in expected[shape] if run != "grandchild"], (shape, by_process)
    assert by_process.pop(parent) == ["fork-here0", "fork-here1", "fork-here2"]
    assert list(by_process.values()) == [["grandchild"]] * 3, by_process


@pytest.mark.fork
def test_a_child_that_makes_no_event_runs_no_delivery_thread(tmp_path):
    # The delivery thread of a child starts at its first event or call of the module, not at the
    # fork: a child that only computes, or only execs (subprocess with a preexec_fn, which runs
    # the fork hooks), has its one thread. Before, each started a delivery thread at the fork.
    done = run_child(tmp_path, """
        import subprocess
        records = Records()
        logging.getLogger("kiv_runtime").addHandler(records)
        refused("n")
        k.agents_start("n")
        eventually(lambda: records.matching("spawn failed"))  # the parent's delivery runs

        def threads():
            return len(os.listdir("/proc/self/task"))

        counted = os.path.join(os.environ["HOME"], "threads")
        def count():
            with open(counted, "w") as f:
                f.write(str(threads()))
        subprocess.run(["/bin/true"], preexec_fn=count, check=True)
        pid = os.fork()
        if pid == 0:
            os._exit(threads())
        _, status = os.waitpid(pid, 0)
        with open(counted) as f:
            print(f.read(), os.waitstatus_to_exitcode(status))
    """)
    assert done.stdout == "1 1\n"


@pytest.mark.fork
def test_the_records_of_fork_mode_multiprocessing_workers_reach_their_handlers(tmp_path):
    # A pool's workers and a process of their own, each job making one warning (a checkpoint of
    # its own that cannot be read): the workers' records reach the handler they inherited (a
    # file), each from the worker that made it, also the one made just before the worker's end
    # (which runs threading's shutdown, not the exit hooks). The pool is closed and joined, so
    # that its workers end (terminate(), which leaving a `with` block calls, kills them).
    done = run_child(tmp_path, """
        import logging, multiprocessing
        runs = os.path.join(os.environ["HOME"], "runs")
        for i in range(9):
            os.makedirs(os.path.join(runs, str(i)))
            with open(os.path.join(runs, str(i), "c.json"), "w") as f:
                f.write("{")
        out = os.path.join(os.environ["HOME"], "workers.log")
        logging.basicConfig(filename=out, level=logging.WARNING, format="%(process)d %(message)s")

        def job(i):
            k.list_paused_workflows(os.path.join(runs, str(i)))
            return os.getpid()

        fork = multiprocessing.get_context("fork")
        pool = fork.Pool(4)
        pids = pool.map(job, range(8))
        pool.close()
        pool.join()
        alone = fork.Process(target=job, args=(8,))
        alone.start()
        alone.join()
        assert alone.exitcode == 0
        logging.shutdown()
        with open(out) as f:
            lines = [line.split(" ", 1) for line in f.read().splitlines()]
        assert [rest.startswith("skipping unreadable/corrupt checkpoint") for _, rest in lines] == [True] * 9, lines
        assert sorted(int(pid) for pid, _ in lines) == sorted(pids + [alone.pid]), (lines, pids)
    """, with_logging=False)
    assert done.stderr == ""


def test_what_the_module_handles_itself_prints_nothing_in_a_plain_program(tmp_path):
    # No logging set-up: Python's last resort would print any warning. None of these is one: the
    # supervisor reading back the agent list it wrote itself, in a fresh process after an upsert;
    # a tail of a live log longer than the 8 MiB it scans (the answer says there is more); a
    # workflow whose failed stage is compensated, one compensation failing too (the result says
    # all of it).
    run_child(tmp_path, """
        k.agents_upsert(spec("a", "sleep", "30"))
    """, with_logging=False)
    done = run_child(tmp_path, """
        assert [a["id"] for a in json.loads(k.agents_list())] == ["a"]

        os.makedirs(LOGS, exist_ok=True)
        with open(os.path.join(LOGS, "a.stdout.log"), "w") as f:
            for i in range(100_000):
                f.write(f"line {i:06} " + "x" * 80 + "\\n")
        assert os.path.getsize(os.path.join(LOGS, "a.stdout.log")) > 8 * 2**20  # the ceiling
        tail = json.loads(k.agents_tail_log("a", 2))
        assert tail["stdout"] == ["line 099998 " + "x" * 80, "line 099999 " + "x" * 80], tail["stdout"]

        def write(key, value):
            return {"type": "proposal", "proposal": {"id": key, "actions": [
                {"id": "w", "type": "state_write", "parameters": {"key": key, "value": value}}]}}
        k.register_agent_runner(lambda spec, prompt: "{}")
        release = {"id": "release", "name": "release", "start": "tag", "stages": [
            {"id": "tag", "name": "tag", "step": write("tagged", True), "compensation": write("untagged", True)},
            {"id": "notes", "name": "notes", "step": write("notes", "2.4"),
             "compensation": {"type": "stage_ref", "stage_id": "no-such-stage"}},
            {"id": "upload", "name": "upload", "step": {"type": "proposal", "proposal": {"id": "u", "actions": [
                {"id": "check", "type": "assertion", "parameters": {"key": "notes", "expected": "2.5"}}]}}},
        ], "edges": [{"from": "tag", "to": "notes"}, {"from": "notes", "to": "upload"}]}
        assert json.loads(k.run_workflow(json.dumps(release)))["status"] == "partially_compensated"
        del release["stages"][1]["compensation"]
        assert json.loads(k.run_workflow(json.dumps(release)))["status"] == "compensated"
        print("leaving")
    """, with_logging=False)
    assert (done.stdout, done.stderr) == ("leaving\n", "")


# A program's own logging.shutdown() (after each job, or once before it goes on) is no exit: the
# records queued then, and those made after it, reach the handlers configured then, as in a program
# without a delivery thread. Each shape: its program, and what it prints once every record arrived.
OWN_SHUTDOWN_SHAPES = {
    # A slow handler with a hundred warnings queued, the shutdown, a handler added, five more:
    # the first handler gets every record, the second the five and those still queued when it was
    # added (before, the shutdown closed the delivery for good once its second had passed).
    "records queued at the shutdown, a handler added after it": ("""
        first = Counting(0.02)
        logging.getLogger("kiv_runtime").addHandler(first)
        k.list_paused_workflows(unreadable("a", 100))
        logging.shutdown()
        second = Counting(0.02)
        logging.getLogger("kiv_runtime").addHandler(second)
        k.list_paused_workflows(unreadable("b", 5))
        eventually(lambda: first.n == 105 and "b4" in second.seen, seen=lambda: (first.n, second.seen))
        assert second.seen == first.seen[len(first.seen) - len(second.seen):], (first.seen, second.seen)
        print(first.n, [run for run in second.seen if run.startswith("b")])
    """, "105 ['b0', 'b1', 'b2', 'b3', 'b4']\n"),
    # A shutdown after each of ten jobs of thirty warnings (before, the records stopped once the
    # shutdowns had waited a second between them).
    "a shutdown after each job": ("""
        counting = Counting(0.005)
        logging.getLogger("kiv_runtime").addHandler(counting)
        for job in range(10):
            k.list_paused_workflows(unreadable(f"job{job}", 30))
            logging.shutdown()
        eventually(lambda: counting.n == 300, seen=lambda: counting.n)
        print(counting.n)
    """, "300\n"),
}
OWN_SHUTDOWN_PROGRAM = textwrap.dedent("""\
    class Counting(logging.Handler):
        # Counts the unreadable-checkpoint warnings, taking `pause` seconds for each.
        def __init__(self, pause):
            super().__init__()
            self.pause = pause
            self.seen = []
        @property
        def n(self):
            return len(self.seen)
        def emit(self, record):
            if getattr(record, "run_id", None) is not None:
                time.sleep(self.pause)
                self.seen.append(record.run_id)

    def unreadable(name, n):
        # A directory of n checkpoints that cannot be read: listing it makes n warnings.
        path = os.path.join(os.environ["HOME"], name)
        os.makedirs(path)
        for i in range(n):
            with open(os.path.join(path, f"{name}{i}.json"), "w") as f:
                f.write("{")
        return path
""")


@pytest.mark.parametrize("shape", sorted(OWN_SHUTDOWN_SHAPES))
def test_a_programs_own_logging_shutdown_ends_no_delivery(tmp_path, shape):
    body, printed = OWN_SHUTDOWN_SHAPES[shape]
    done = run_child(tmp_path, OWN_SHUTDOWN_PROGRAM + textwrap.dedent(body))
    assert done.stdout == printed, done.stderr


# A fork right after the program's first call, from the main thread, from a worker thread, and by a
# subprocess with a preexec_fn, in a program that imported logging before the module and in one
# that never imports it; each run in an interpreter of its own pinned to one processor beside a
# busy loop (the windows are a few milliseconds). Before, the delivery thread imported logging at
# the first event: a fork in the middle of that waited 5 s and left a child that waited for ever
# in its first call, or printed logging's "cannot release un-acquired lock" at the fork.
AFTER_FIRST_CALL_FORKS = {
    "the main thread forks": "fork_and_reap()",
    "a worker thread forks": textwrap.dedent("""\
        worker = threading.Thread(target=fork_and_reap)
        worker.start()
        worker.join()"""),
    "a subprocess with a preexec_fn": textwrap.dedent("""\
        import subprocess
        began = time.monotonic()
        subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None, check=True, timeout=20)
        took.append(time.monotonic() - began)"""),
}
AFTER_FIRST_CALL_PROGRAM = textwrap.dedent("""\
    import json, os, sys, threading, time
    os.sched_setaffinity(0, {CPU})
    LOGGING
    import kiv_runtime as k
    took = []

    def fork_and_reap():
        began = time.monotonic()
        pid = os.fork()
        if pid == 0:
            k.agents_list()  # the child's first call
            os._exit(0)
        took.append(time.monotonic() - began)
        end = time.monotonic() + 20
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > end:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                took.append("hung")
                return
            time.sleep(0.002)

    plan = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "noop", "parameters": {}}]})
    k.execute(plan, ["noop"], lambda name, params: "null")
    SHAPE
    print(json.dumps(took))
""")


@pytest.mark.fork
def test_a_fork_right_after_the_first_call_neither_waits_nor_hangs_nor_prints(tmp_path):
    cpu = max(os.sched_getaffinity(0))
    busy = subprocess.Popen([sys.executable, "-c", f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"])
    try:
        seen = []
        for order, logging_line in {"logging first": "import logging", "never logging": ""}.items():
            for shape, body in AFTER_FIRST_CALL_FORKS.items():
                script = (AFTER_FIRST_CALL_PROGRAM.replace("CPU", str(cpu)).replace("LOGGING", logging_line)
                          .replace("SHAPE", body))
                for run in range(5):
                    done = subprocess.run([sys.executable, "-c", script], env=child_env(tmp_path / f"{len(seen)}"),
                                          capture_output=True, text=True, timeout=120)
                    seen.append((order, shape, done.returncode, done.stdout, done.stderr))
    finally:
        busy.kill()
        busy.wait()
    for order, shape, status, out, err in seen:
        assert (status, err) == (0, ""), (order, shape, out, err[-2000:])
        took = json.loads(out)
        # A child that hung, or a fork that waited seconds (no fork waits for the delivery's set-up).
        assert len(took) == 1 and took[0] != "hung" and took[0] < 2.0, (order, shape, took)


# A child forked in a worker thread ends when the last of its program's threads ends, whatever
# started them, exactly as without the module: its exit status, what Python's buffers held (not
# written: the interpreter does not exit there), the atexit functions (not run). The same program
# runs without the module and with it; a thread of _thread and one of C code work on after the
# thread that forked the child has returned (before, the module ended such a child as soon as
# threading counted no thread, and a thread of _thread was cut off).
THREAD_CHILD_PROGRAM = textwrap.dedent("""\
    import atexit, ctypes, json, os, sys, threading, time, _thread
    WITH_MODULE = sys.argv[1] == "1"
    if WITH_MODULE:
        import kiv_runtime as k
    HOME = os.environ["HOME"]
    C_THREAD = ctypes.CDLL(sys.argv[2])

    def later(name):
        time.sleep(0.3)
        with open(os.path.join(HOME, name), "w") as f:
            f.write("done")

    def forking():
        pid = os.fork()
        if pid == 0:
            out = os.open(os.path.join(HOME, "child.out"), os.O_WRONLY | os.O_CREAT)
            os.dup2(out, 1)
            if WITH_MODULE:
                os.makedirs(os.path.join(HOME, "runs"))
                k.list_paused_workflows(os.path.join(HOME, "runs"))  # the module's threads made
            atexit.register(lambda: later("atexit"))
            print("left in Python's buffer")
            _thread.start_new_thread(later, ("_thread",))
            C_THREAD.kiv_test_start_c_thread(os.path.join(HOME, "c").encode(), 600)
            return
        end = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            assert time.monotonic() < end, "the child did not end"
            time.sleep(0.005)
        written = sorted(name for name in ("atexit", "_thread", "c") if os.path.exists(os.path.join(HOME, name)))
        print(json.dumps([os.waitstatus_to_exitcode(status), open(os.path.join(HOME, "child.out")).read(), written]))

    worker = threading.Thread(target=forking)
    worker.start()
    worker.join()
""")


@pytest.mark.fork
def test_a_child_forked_in_a_thread_ends_with_its_programs_last_thread_as_without_the_module(tmp_path):
    c_thread = os.path.join(BUILD, "testing", "libkiv_test_c_thread.so")
    answers = {}
    for with_module in ("0", "1"):
        env = child_env(tmp_path / with_module)
        env.pop("PYTHONUNBUFFERED", None)  # the child's print stays in Python's buffer
        done = subprocess.run([sys.executable, "-c", THREAD_CHILD_PROGRAM, with_module, c_thread], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        answers[with_module] = json.loads(done.stdout)
    assert answers["0"] == [0, "", ["_thread", "c"]]
    assert answers["1"] == answers["0"]


# A fork while the delivery writes a record to a standard error that its reader drains slowly (the
# write blocks, the stream's buffer locked, the interpreter lock let go): the fork waits for the
# record in hand, so that no child inherits that buffer locked and waits for ever to write to it.
SLOW_STDERR_PROGRAM = textwrap.dedent("""\
    logging.basicConfig(level=logging.DEBUG, format="%(message)s " + "x" * 2000)
    stop_plans = run_plans(2)
    hung = 0
    for n in range(20):
        if hung:
            break
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            sys.stderr.write("the child writes\\n")
            sys.stderr.flush()
            os._exit(0)
        end = time.monotonic() + 20
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > end:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.002)
    stop_plans()
    print("hung", hung, flush=True)
""")


@pytest.mark.fork
def test_no_child_inherits_a_stream_in_the_middle_of_a_record(tmp_path):
    script = "import logging\n" + BASE + SLOW_STDERR_PROGRAM
    env = child_env(tmp_path / "home")
    env.pop("PYTHONUNBUFFERED", None)  # standard error buffered, its buffer locked while it writes
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.set_blocking(child.stderr.fileno(), False)
    end = time.monotonic() + 240
    while child.poll() is None and time.monotonic() < end:
        try:
            child.stderr.read(4096)  # a slow reader: 4 KiB every 5 ms
        except BlockingIOError:
            pass
        time.sleep(0.005)
    if child.poll() is None:
        child.kill()
    out = child.stdout.read().decode()
    assert child.wait() == 0 and out == "hung 0\n", out
