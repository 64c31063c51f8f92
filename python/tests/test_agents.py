"""The agent supervisor functions (agents_*): in this process with real agent children, through the
daemon when another process owns the supervisor's lock file, and the legacy list when the daemon
is down.

The supervisor belongs to the process and reads HOME once, so every scenario runs in a child
interpreter with a HOME of its own; the child asserts and prints what the parent checks."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kiv_runtime
from private_programs import private_program

# A copy outside the scratch directories, which the supervisor refuses commands from.
AGENT = private_program(os.path.join(os.path.dirname(__file__), "..", "..", "testing", "stand-ins", "agent"))
MODULE_DIR = os.path.dirname(kiv_runtime.__file__)

PRELUDE = textwrap.dedent("""
    import json, os, signal, threading, time
    import pytest
    import kiv_runtime as k
    AGENT = %r
    HOME = os.environ.get("HOME", "")
    KIV = os.path.join(HOME, ".kiv")

    def raises(fn, *args, match=None, kind=RuntimeError):
        with pytest.raises(kind) as info:
            fn(*args)
        if match is not None:
            assert str(info.value) == match, str(info.value)
        return str(info.value)

    def alive(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        # a zombie counts as gone
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1][0] != "Z"
        except (FileNotFoundError, ProcessLookupError):  # reaped meanwhile
            return False

    def eventually(check, limit=20.0):
        end = time.monotonic() + limit
        while not check():
            assert time.monotonic() < end, "condition not met in time"
            time.sleep(0.05)

    def spec(id, *args, **more):
        return json.dumps({"id": id, "name": id.upper(), "command": AGENT, "args": list(args), **more})

    def sigint_after(seconds):
        def fire():
            time.sleep(seconds)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire, daemon=True).start()
""") % AGENT


def run_child(tmp_path, body, env=None, home=True, timeout=120):
    """Runs PRELUDE + body in a child interpreter; returns its standard output."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_DAEMON") and k != "HOME"}
    child_env["PYTHONPATH"] = MODULE_DIR
    if home:
        child_env["HOME"] = str(tmp_path / "home")
        os.makedirs(child_env["HOME"], exist_ok=True)
    child_env.pop("USERPROFILE", None)
    child_env.update(env or {})
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=child_env,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


# ---- in process --------------------------------------------------------------------------------

def test_lifecycle_in_process(tmp_path):
    run_child(tmp_path, """
        assert k.agents_list() == "[]" and k.agents_health() == "[]"

        # upsert: stored views come back stopped; an interpreter is looked up on PATH
        b = json.loads(k.agents_upsert(spec("b", "sleep", "30")))
        assert (b["id"], b["status"], b["pid"]) == ("b", "stopped", None) and len(b["token"]) == 43
        first_sh = next(os.path.join(d, "sh") for d in os.environ["PATH"].split(":")
                        if d and os.access(os.path.join(d, "sh"), os.X_OK))
        a = json.loads(k.agents_upsert(json.dumps({"id": "a", "name": "A", "interpreter": "sh",
                                                   "command": "/nowhere", "args": ["-c", "exit 0"]})))
        assert a["command"] == first_sh
        assert [v["id"] for v in json.loads(k.agents_list())] == ["a", "b"]
        assert json.loads(k.agents_health()) == [{"id": "a", "command": first_sh, "ok": True},
                                                 {"id": "b", "command": AGENT, "ok": True}]
        stored = json.load(open(os.path.join(KIV, "agents.json")))
        assert [s["id"] for s in stored["agents"]] == ["a", "b"]

        # start, then wait with the defaults
        started = json.loads(k.agents_start("b"))
        assert started["status"] in ("starting", "running")
        running = json.loads(k.agents_wait("b"))
        assert running["status"] == "running" and alive(running["pid"])
        pid = running["pid"]
        assert json.loads(k.agents_start("b"))["pid"] == pid  # no second process

        # a capitalised signal is refused and changes nothing
        raises(k.agents_stop, "b", "KILL",
               match="invalid signal `KILL`: unknown variant `KILL`, expected `term` or `kill`")
        assert alive(pid)

        # stop with term (the default), then with kill
        stopped = json.loads(k.agents_stop("b"))
        assert stopped["status"] == "stopped" and stopped["pid"] is None
        eventually(lambda: not alive(pid))
        k.agents_start("b")
        pid = json.loads(k.agents_wait("b", '["running"]', 20))["pid"]
        assert json.loads(k.agents_stop("b", "kill"))["status"] == "stopped"
        eventually(lambda: not alive(pid))

        # restart of a stopped agent starts it
        assert json.loads(k.agents_restart("b"))["status"] in ("starting", "running")
        pid = json.loads(k.agents_wait("b", None, 20))["pid"]
        raises(k.agents_restart, "ghost", match="agent ghost not found")

        # remove: unknown, invalid, then the running agent itself
        assert k.agents_remove("ghost") == '{"removed":false}'
        for bad in ("..", "a/b", ""):
            raises(k.agents_remove, bad,
                   match=f"invalid agent id (must be non-empty, alphanumeric + `-_.`): {bad}")
        assert k.agents_remove("b") == '{"removed":true}'
        eventually(lambda: not alive(pid))
        assert [v["id"] for v in json.loads(k.agents_list())] == ["a"]
        assert not os.path.exists(os.path.join(KIV, "agents", "b"))
        print("ok")
    """)


def test_bad_input_changes_nothing_in_process(tmp_path):
    run_child(tmp_path, """
        k.agents_upsert(spec("a"))
        before = open(os.path.join(KIV, "agents.json")).read()
        cases = [
            (k.agents_upsert, ("{",), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ('{"id": "x"}',), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ("[]",), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ("7",), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ('"spec"',), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ("null",), "invalid AgentSpec JSON: "),
            (k.agents_upsert, (spec("x/y"),), "invalid agent id"),
            (k.agents_upsert, (json.dumps({"id": "x", "name": "X", "command": "bin/agent"}),), "invalid agent command"),
            (k.agents_upsert, (json.dumps({"id": "x", "name": "X", "interpreter": "/bin/sh"}),),
             "invalid agent command: /bin/sh (interpreter name must be a bare program name, not a path"),
            (k.agents_install, ("[1]",), "invalid AgentManifest JSON: "),
            (k.agents_start, ("ghost",), "agent ghost not found"),
            (k.agents_stop, ("ghost",), "agent ghost not found"),
            (k.agents_stop, ("a", "Term"), "invalid signal `Term`: "),
            (k.agents_tail_log, ("../a",), "invalid agent id"),
        ]
        for fn, args, prefix in cases:
            text = raises(fn, *args)
            assert text.startswith(prefix), (args, text)
        assert open(os.path.join(KIV, "agents.json")).read() == before
        assert sorted(os.listdir(os.path.join(KIV, "agents"))) == ["a"]

        # the binding's own refusals
        raises(k.agents_start, 1, kind=TypeError)
        raises(k.agents_wait, "a", None, "soon", kind=TypeError)
        for n in (-1, 2**32):
            raises(k.agents_tail_log, "a", n, kind=OverflowError)
            raises(lambda n: k.agents_tail_log("a", offset=n), n, kind=OverflowError)
        print("ok")
    """)


def test_wait_arguments(tmp_path):
    run_child(tmp_path, """
        k.agents_upsert(spec("a", "sleep", "30"))
        # time-outs: 0 and below end at once with 0ns for a stopped agent
        for t in (0, -5, float("nan")):
            t0 = time.monotonic()
            raises(k.agents_wait, "a", None, t,
                   match="timed out after 0ns waiting for agent a to reach a target status (last status: Stopped)")
            assert time.monotonic() - t0 < 5
        raises(k.agents_wait, "a", None, 0.3,
               match="timed out after 300ms waiting for agent a to reach a target status (last status: Stopped)")
        # an agent already in a target state is returned even with a time-out of 0
        assert json.loads(k.agents_wait("a", '["stopped", "errored"]', 0))["status"] == "stopped"
        # targets: blank and empty mean running; poll interval 0 is allowed
        k.agents_start("a")
        for targets in ("  ", "[]", None):
            assert json.loads(k.agents_wait("a", targets, 20, 0))["status"] == "running"
        # bad targets fail before anything else, even for an unknown agent
        for bad in ('{"a": 1}', '"running"', '[1]', '["running"'):
            assert raises(k.agents_wait, "ghost", bad).startswith(
                "invalid targets JSON (expected a string array): "), bad
        raises(k.agents_wait, "ghost", '["running", "RUNNING"]',
               match="invalid agent status `RUNNING`: unknown variant `RUNNING`, expected one of "
                     "`stopped`, `starting`, `running`, `backoff`, `errored`")
        raises(k.agents_wait, "ghost", '["idle"]')
        raises(k.agents_wait, "ghost", match="agent ghost not found")
        raises(k.agents_wait, "a", None, 1e300, match="timeout_secs is too large for a duration")
        raises(k.agents_wait, "a", None, float("inf"), match="timeout_secs is too large for a duration")
        raises(k.agents_wait, "a", None, 1, float("inf"), match="poll_ms is too large for a duration")
        k.agents_stop("a", "kill")
        print("ok")
    """)


def test_long_ids_are_quoted_by_their_start_and_length(tmp_path):
    run_child(tmp_path, """
        n = 4_000_000
        note = " (first 200 of %d bytes)" % n
        valid, bad = "a" * n, "/" * n
        invalid = "invalid agent id (must be non-empty, alphanumeric + `-_.`): " + "/" * 200 + note
        missing = "agent " + "a" * 200 + note + " not found"
        cases = [
            (k.agents_stop, (valid,), missing),
            (k.agents_stop, (bad,), "agent " + "/" * 200 + note + " not found"),
            (k.agents_stop, ("a", "x" * n), "invalid signal `" + "x" * 200 + "`" + note + ": unknown variant `" +
             "x" * 200 + "`" + note + ", expected `term` or `kill`"),
            (k.agents_wait, (valid, None, 0), missing),
            (k.agents_wait, (bad, None, 0), "agent " + "/" * 200 + note + " not found"),
            (k.agents_tail_log, (bad,), invalid),
        ]
        for fn, args, want in cases:
            raises(fn, *args, match=want)
        # a long valid id names a log file the system refuses: its path is shown by its start
        text = raises(k.agents_tail_log, valid)
        path = os.path.join(KIV, "logs", valid + ".stdout.log")
        assert text == ("supervisor I/O error: failed to open log file '%s' (first 200 of %d bytes): "
                        "File name too long" % (path[:200], len(path))), text[:300]
        print("ok")
    """)


def test_tail_log_streams_and_windows(tmp_path):
    run_child(tmp_path, """
        logs = os.path.join(KIV, "logs")
        k.agents_list()  # makes the supervisor, and with it the logs directory
        out_path, err_path = os.path.join(logs, "w.stdout.log"), os.path.join(logs, "w.stderr.log")

        empty = json.loads(k.agents_tail_log("w"))
        assert empty == {"lines": [], "stdout": [], "stderr": [], "stdout_total": 0, "stderr_total": 0,
                         "stdout_path": out_path, "stderr_path": err_path, "more": False}

        with open(out_path, "w") as f:
            f.writelines(f"line {i}\\n" for i in range(1, 1001))
        with open(err_path, "w") as f:
            f.write("oops\\n")
        lines = lambda a, b: [f"line {i}" for i in range(a, b + 1)]
        cases = [
            (dict(), lines(901, 1000), True),
            (dict(offset=100), lines(801, 900), True),
            (dict(offset=2000), [], False),
            (dict(n=0), lines(1, 1000), False),
        ]
        for kwargs, want, more in cases:
            t = json.loads(k.agents_tail_log("w", stream="stdout", **kwargs))
            assert (t["stdout"], t["more"], t["stdout_total"]) == (want, more, 1000), kwargs
            assert t["stderr"] == [] and t["stderr_total"] == 0 and t["stderr_path"] == err_path
        both = json.loads(k.agents_tail_log("w", 2))
        assert both["lines"] == ["line 999", "line 1000", "oops"] and both["stderr_total"] == 1
        only_err = json.loads(k.agents_tail_log("w", stream="stderr"))
        assert only_err["lines"] == ["oops"] and only_err["stdout"] == [] and only_err["stdout_total"] == 0
        assert json.loads(k.agents_tail_log("w", 1, "STDERR"))["lines"] == ["line 1000", "oops"]

        # a running agent's own output
        k.agents_upsert(spec("live", "sleep", "30"))
        k.agents_start("live")
        k.agents_wait("live")
        eventually(lambda: json.loads(k.agents_tail_log("live"))["stderr"] != [])
        t = json.loads(k.agents_tail_log("live"))
        assert t["stdout"][0].endswith("args: sleep 30") and t["stderr"][0].endswith("on stderr")
        k.agents_stop("live", "kill")
        print("ok")
    """)


def test_a_flooding_agent_is_rotated_and_writes_on_after_its_host_is_gone(tmp_path):
    """The supervisor keeps an agent's log within its limit without its output passing through
    the host: the agent floods past the limit (16 MiB) while the host runs, then outlives the host
    and everything it writes afterwards lands in its log."""
    go = tmp_path / "go"
    out = run_child(tmp_path, f"""
        k.agents_upsert(spec("loud", "flood", "20000000", "await", {str(go)!r}, "lines", "500", "sleep", "300"))
        k.agents_start("loud")
        pid = json.loads(k.agents_wait("loud"))["pid"]
        log = os.path.join(KIV, "logs", "loud.stdout.log")
        eventually(lambda: os.path.exists(log + ".1"))
        assert os.path.getsize(log + ".1") <= (16 << 20) * 17 // 16  # a sixteenth more where truncated
        print(pid)
    """)
    pid = int(out.split()[-1])
    log = tmp_path / "home" / ".kiv" / "logs" / "loud.stdout.log"
    try:
        os.kill(pid, 0)  # still there with its host gone
        go.write_text("go")
        want = "".join(f"line {i}\n" for i in range(1, 501))
        deadline = time.monotonic() + 20
        while not log.read_text().endswith(want):
            assert time.monotonic() < deadline, "the agent's lines did not reach its log"
            time.sleep(0.05)
        assert log.stat().st_size <= 16 << 20
    finally:
        os.killpg(pid, signal.SIGKILL)


def test_ctrl_c_ends_a_waiting_agents_wait(tmp_path):
    run_child(tmp_path, """
        signal.signal(signal.SIGINT, signal.default_int_handler)
        k.agents_upsert(spec("a"))
        sigint_after(0.5)
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            k.agents_wait("a", None, 60)
        assert time.monotonic() - t0 < 10
        assert json.loads(k.agents_list())[0]["status"] == "stopped"  # the module still works
        print("ok")
    """)


# ---- installation ------------------------------------------------------------------------------

def manifest(id, transport, **sections):
    return json.dumps({"agent": {"id": id, "name": id.upper()}, "transport": transport, **sections})


def test_install_in_process(tmp_path):
    run_child(tmp_path, """
        def manifest(id, transport, **sections):
            return json.dumps({"agent": {"id": id, "name": id.upper()}, "transport": transport, **sections})
        agents_dir = os.path.join(KIV, "agents")
        process = {"kind": "external_process", "command": AGENT, "args": ["sleep", "30"]}

        # record-only: a data bundle, and a health URL without a command
        out = json.loads(k.agents_install(manifest("data", {"kind": "pure_data"},
                                                   capabilities={"optional": {"inference": ["embedding"],
                                                                              "x": ["y", "z"]}})))
        assert out == {"agent": None, "report": {"missingOptional": [{"feature": "y", "namespace": "x"},
                                                                     {"feature": "z", "namespace": "x"}]}}
        assert [list(item) for item in out["report"]["missingOptional"]] == [["namespace", "feature"]] * 2
        assert os.path.isfile(os.path.join(agents_dir, "data", "manifest.toml"))
        out = json.loads(k.agents_install(manifest("probe", {"kind": "external_process",
                                                             "health_url": "http://127.0.0.1:1/h"})))
        assert out["agent"] is None and os.path.isfile(os.path.join(agents_dir, "probe", "manifest.toml"))
        assert k.agents_list() == "[]"

        # spawnable: registered stopped, with a fresh token instead of the shipped one
        out = json.loads(k.agents_install(manifest("svc", dict(process, token="shipped-token"))))
        assert out["report"] == {"missingOptional": []}
        # members in declared order, the agent's view as the listing writes it
        assert list(out) == ["report", "agent"]
        assert list(out["agent"]) == list(json.loads(k.agents_list())[0]) == [
            "id", "name", "command", "args", "cwd", "env", "restart", "max_restarts", "backoff_secs",
            "auto_start", "token", "capabilities", "status", "pid", "last_exit_code", "restart_count",
            "started_at"]
        assert out["agent"]["status"] == "stopped" and out["agent"]["id"] == "svc"
        assert out["agent"]["token"] not in ("", "shipped-token") and len(out["agent"]["token"]) == 43
        assert [v["id"] for v in json.loads(k.agents_list())] == ["svc"]
        # auto_start: running
        out = json.loads(k.agents_install(manifest("auto", dict(process, auto_start=True))))
        assert out["agent"]["status"] in ("starting", "running")
        pid = json.loads(k.agents_wait("auto"))["pid"]
        assert alive(pid)
        k.agents_stop("auto", "kill")

        # refused: nothing written, nothing registered
        before = open(os.path.join(KIV, "agents.json")).read()
        entries = sorted(os.listdir(agents_dir))
        refusals = [
            (manifest("new", process, runtime={"kiv_min_version": "99.0.0"}),
             "agent `new` requires kiv `99.0.0` but host runtime is `0.46.0`"),
            (manifest("new", process, capabilities={"required": {"storage": ["teleport"]}}),
             "agent `new` requires `storage.teleport` but host does not provide it"),
            # A key of the curve and a signature whose scalar is not below the group order: refused
            # whatever the payload (the command's path) hashes to.
            (manifest("new", process, publisher={"key_id": "A" * 43 + "=",
                                                 "signature": "A" * 42 + "D" + "/" * 42 + "w=="}),
             "signature verification failed: signature error: Cannot use scalar with high-bit set"),
            (manifest("new", process, publisher={}), "publisher key is malformed: missing key_id"),
            (manifest("new/x", {"kind": "pure_data"}), "invalid agent id (must be non-empty, alphanumeric + `-_.`): new/x"),
            (manifest("..", {"kind": "pure_data"}), "invalid agent id (must be non-empty, alphanumeric + `-_.`): .."),
            (manifest("new", {"kind": "external_process", "command": AGENT, "interpreter": "sh"}),
             "agent `new` sets both `command` and `interpreter`; set either `command` (absolute) or "
             "`interpreter` (PATH-resolved), not both"),
        ]
        for text, message in refusals:
            got = raises(k.agents_install, text)
            assert got == message, got
        assert open(os.path.join(KIV, "agents.json")).read() == before
        assert sorted(os.listdir(agents_dir)) == entries
        assert not os.path.exists(os.path.join(HOME, "new"))
        print("ok")
    """)


# ---- through the daemon ------------------------------------------------------------------------

@pytest.fixture
def lock_held(tmp_path):
    """This process holds the supervisor lock of the child's HOME, as a daemon would."""
    kiv = tmp_path / "home" / ".kiv"
    kiv.mkdir(parents=True)
    with open(kiv / "agents.json.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield kiv


def agents_requests(daemon):
    return [(f["method"], f["params"]) for f in daemon.frames() if str(f.get("method", "")).startswith("agents.")]


def test_each_function_sends_one_request_when_the_lock_is_held(tmp_path, daemon, lock_held):
    first_sh = next(os.path.join(d, "sh") for d in os.environ["PATH"].split(":")
                    if d and os.access(os.path.join(d, "sh"), os.X_OK))
    manifest_text = manifest("m", {"kind": "external_process", "command": "/x"},
                             publisher={"key_id": "bad", "signature": "bad"})
    calls = [
        ("k.agents_list()", "agents.list", {}),
        ("k.agents_health()", "agents.health", {}),
        ("k.agents_start('a')", "agents.start", {"id": "a"}),
        ("k.agents_stop('a')", "agents.stop", {"id": "a"}),
        ("k.agents_stop('a', 'KILL')", "agents.stop", {"id": "a", "signal": "KILL"}),
        ("k.agents_restart('a')", "agents.restart", {"id": "a"}),
        ("k.agents_remove('../x')", "agents.remove", {"id": "../x"}),
        ("k.agents_upsert('{\"id\": \"a\", \"interpreter\": \"sh\", \"free\": [1]}')", "agents.upsert",
         {"id": "a", "interpreter": "sh", "command": first_sh, "free": [1]}),
        ("k.agents_install(%r)" % manifest_text, "agents.install", json.loads(manifest_text)),
        ("k.agents_wait('a')", "agents.wait", {"id": "a", "targets": ["running"], "timeout_secs": 30.0, "poll_ms": 200}),
        ("k.agents_wait('a', '[\"stopped\", \"errored\"]', -1, 2.5)", "agents.wait",
         {"id": "a", "targets": ["stopped", "errored"], "timeout_secs": 0.0, "poll_ms": 10}),
        ("k.agents_wait('a', ' ', 1.25, 1500.9)", "agents.wait",
         {"id": "a", "targets": ["running"], "timeout_secs": 1.25, "poll_ms": 1500}),
        ("k.agents_tail_log('a')", "agents.tail_log", {"id": "a"}),
        ("k.agents_tail_log('a', 0, 'STDERR', 7)", "agents.tail_log", {"id": "a", "n": 0, "stream": "STDERR", "offset": 7}),
    ]
    out = run_child(tmp_path, "for expr in %r:\n    print(eval(expr))\n" % [c[0] for c in calls],
                    env={"KIV_DAEMON_URL": daemon.url})
    answers = [json.loads(line) for line in out.splitlines()]
    daemon.requests("agents.tail_log", count=2)  # the last request: every earlier one is recorded too
    sent = agents_requests(daemon)
    assert sent == [(m, p) for _, m, p in calls]
    # the daemon's answers come back unchanged
    assert answers == [{"method": m, "params": p} for _, m, p in calls]
    # defaults go out explicitly, the time-out as a float
    wait_text = next(t for t in daemon.texts() if '"agents.wait"' in t)
    assert '"poll_ms":200' in wait_text and '"timeout_secs":30.0' in wait_text, wait_text
    # nothing was written beside the lock holder's lock
    assert not (lock_held / "agents.json").exists() and not (lock_held / "agents").exists()


def test_refused_input_sends_nothing(tmp_path, daemon, lock_held):
    run_child(tmp_path, """
        cases = [
            (k.agents_upsert, ("nope",), "invalid AgentSpec JSON: "),
            (k.agents_upsert, ('{"interpreter": ""}',), "invalid agent command:  (interpreter name is empty)"),
            (k.agents_install, ('{"agent": {"id": "a"}}',), "invalid AgentManifest JSON: "),
            (k.agents_wait, ("a", "[1]"), "invalid targets JSON (expected a string array): "),
            (k.agents_wait, ("a", '["Running"]'), "invalid agent status `Running`: "),
            (k.agents_wait, ("a", None, 1e20), "timeout_secs is too large for a duration"),
        ]
        for fn, args, prefix in cases:
            assert raises(fn, *args).startswith(prefix)
        print("ok")
    """, env={"KIV_DAEMON_URL": daemon.url})
    assert agents_requests(daemon) == []
    # without a home directory there is no supervisor and no daemon request either
    run_child(tmp_path, """
        for fn, args in ((k.agents_list, ()), (k.agents_start, ("a",)), (k.agents_install, ('{"agent": {"id": "a", "name": "A"}, "transport": {"kind": "pure_data"}}',))):
            raises(fn, *args, match="could not resolve home directory")
        print("ok")
    """, env={"KIV_DAEMON_URL": daemon.url}, home=False)
    assert agents_requests(daemon) == []


def test_daemon_failures_and_deadlines(tmp_path, daemon, lock_held):
    daemon.on("agents.start", {"error": {"code": -32000, "message": "no such agent"}})
    daemon.on("agents.restart", {"delay": 2.5, "result": "late"})
    daemon.on("agents.wait", {"delay": 2.5, "result": "waited"})
    out = run_child(tmp_path, """
        print(raises(k.agents_start, "a"))
        print(raises(k.agents_restart, "a"))
        print(k.agents_wait("a", None, 0))
    """, env={"KIV_DAEMON_URL": daemon.url, "KIV_DAEMON_TIMEOUT": "1"})
    start_error, restart_error, waited = out.splitlines()
    assert "no such agent" in start_error
    assert "agents.restart" in restart_error  # the default deadline (1 s) ends it
    # the wait's own deadline is its time-out plus 15 s, not the default
    assert waited == '"waited"'


def test_listings_fall_back_to_the_legacy_file_when_the_daemon_is_down(tmp_path, lock_held):
    down = {"KIV_DAEMON_URL": "ws://127.0.0.1:9"}
    out = run_child(tmp_path, "print(k.agents_list()); print(k.agents_health())", env=down)
    assert out.splitlines() == ["[]", "[]"]
    legacy = {"agents": [{"id": "zed", "name": "Z", "command": AGENT},
                         {"id": "amy", "name": "A", "command": "relative/agent"}]}
    (lock_held / "agents.json").write_text(json.dumps(legacy))
    out = run_child(tmp_path, "print(k.agents_list()); print(k.agents_health())", env=down)
    listed, health = (json.loads(line) for line in out.splitlines())
    assert [(v["id"], v["status"], v["pid"], v["restart_count"]) for v in listed] == [
        ("amy", "stopped", None, 0), ("zed", "stopped", None, 0)]
    assert health == [
        {"id": "amy", "command": "relative/agent", "ok": False,
         "reason": "invalid agent command: relative/agent (command must be an absolute path; PATH lookup is not allowed)"},
        {"id": "zed", "command": AGENT, "ok": True}]
    (lock_held / "agents.json").write_text("{")
    out = run_child(tmp_path, """
        assert raises(k.agents_list).startswith("supervisor JSON error: ")
        assert raises(k.agents_start, "a")  # other functions surface the client's failure
        print("ok")
    """, env=down)


def test_ctrl_c_ends_a_daemon_wait(tmp_path, daemon, lock_held):
    daemon.on("agents.wait", {"silence": True})
    run_child(tmp_path, """
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sigint_after(0.5)
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            k.agents_wait("a", None, 600)
        assert time.monotonic() - t0 < 10
        print("ok")
    """, env={"KIV_DAEMON_URL": daemon.url})
    assert len(daemon.requests("agents.wait", count=1)) == 1


# ---- the process-wide supervisor ---------------------------------------------------------------

def test_concurrent_first_calls_all_find_the_one_supervisor(tmp_path):
    # With the daemon down, a call that met this process's own lock would fail. The race is
    # short, so it is run a few times, each in a new process with a new HOME.
    for round in range(4):
        run_child(tmp_path / str(round), BODY_CONCURRENT_FIRST_CALLS, env={"KIV_DAEMON_URL": "ws://127.0.0.1:9"})


BODY_CONCURRENT_FIRST_CALLS = """
        k.agents_upsert  # the module is loaded before the threads start
        results, errors = [], []
        barrier = threading.Barrier(8)
        def call(i):
            barrier.wait()
            try:
                results.append(k.agents_upsert(spec(f"a{i}")))
            except Exception as e:
                errors.append(str(e))
        threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert errors == [] and len(results) == 8
        assert [v["id"] for v in json.loads(k.agents_list())] == [f"a{i}" for i in range(8)]
        print("ok")
"""


def test_a_process_takes_over_once_the_lock_is_released(tmp_path):
    run_child(tmp_path, """
        import subprocess, sys
        os.makedirs(KIV, exist_ok=True)
        holder = subprocess.Popen([sys.executable, "-c", (
            "import fcntl, sys, time\\n"
            "f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)"),
            os.path.join(KIV, "agents.json.lock")], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        # another process owns the supervisor: the call goes to the (absent) daemon
        assert "127.0.0.1:9" in raises(k.agents_upsert, spec("a"))
        assert not os.path.exists(os.path.join(KIV, "agents.json"))
        holder.kill(); holder.wait()
        # the next call makes the supervisor here
        assert json.loads(k.agents_upsert(spec("a")))["id"] == "a"
        assert os.path.exists(os.path.join(KIV, "agents.json"))
        print("ok")
    """, env={"KIV_DAEMON_URL": "ws://127.0.0.1:9"})
