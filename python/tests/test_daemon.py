"""KivRuntime against the fake daemon: connection frames, deadlines, concurrency, the requests
and notifications the daemon pushes, reconnection, and proposals with their host tools."""

import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv_runtime
from daemon_support import compact

HANDSHAKE = ('{"id":2,"jsonrpc":"2.0","method":"server.handshake",'
             '"params":{"client_version":"0.46.0","protocol_version":2}}')

PROPOSAL = {"actions": [{"id": "a1", "tool": "lookup"}, {"id": "a2", "tool": "store"}], "id": "p1"}


@pytest.fixture(autouse=True)
def clean_handlers():
    yield
    kiv_runtime.unregister_tool_handler()
    kiv_runtime.unregister_tool_cancel_handler()
    kiv_runtime.unregister_chat_handler()
    kiv_runtime.register_voice_event_handler(lambda *args: None)


def token_file(home, token):
    d = os.path.join(home, "Library", "Application Support", "dev.kiv.desktop")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "auth-token"), "w") as f:
        f.write(token)


def echo_tool(call_json):
    return json.dumps({"echo": json.loads(call_json)})


def connect(rt):
    """Opens the object's connection (a chat event is the one method that needs no handler)."""
    rt.chat_event("warm-up", "done")


def eventually(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


# ---- the class ---------------------------------------------------------------------------------

def test_class_shape():
    cls = kiv_runtime.KivRuntime
    assert kiv_runtime.__all__[0] == "KivRuntime"
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "()"
    assert not cls.__doc__
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    with pytest.raises(AttributeError):
        cls().anything = 1
    assert cls.execute_proposal.__text_signature__ == "($self, proposal_json, tool_fn, session_id=None, scope_json=None)"
    assert cls.submit_proposal.__text_signature__ == "($self, proposal_json, session_id=None, scope_json=None)"
    assert cls.chat_event.__text_signature__ == "($self, session_id, kind, delta=None)"
    for name in ["register_tool_handler", "register_tool_cancel_handler", "register_chat_handler",
                 "register_voice_event_handler"]:
        assert getattr(kiv_runtime, name).__text_signature__ == "(handler)"
    assert kiv_runtime.register_agent_runner.__text_signature__ == "(agent_fn)"
    assert kiv_runtime.unregister_tool_handler.__text_signature__ == "()"


@pytest.mark.parametrize("args,kwargs,message", [
    ((1,), {}, "KivRuntime.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"url": "x"}, "KivRuntime.__new__() got an unexpected keyword argument 'url'"),
])
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        kiv_runtime.KivRuntime(*args, **kwargs)
    assert str(e.value) == message


def test_construction_makes_no_connection(daemon, monkeypatch):
    rt = kiv_runtime.KivRuntime()
    time.sleep(0.3)
    assert daemon.count("connected") == 0
    monkeypatch.setenv("KIV_DAEMON_URL", "ws://127.0.0.1:1")  # nothing listens there
    kiv_runtime.KivRuntime()
    del rt


def test_registration_functions_accept_any_object_and_unregistering_twice_is_fine():
    kiv_runtime.register_agent_runner(42)
    kiv_runtime.register_tool_cancel_handler("not callable")
    assert kiv_runtime.unregister_tool_handler() is None
    assert kiv_runtime.unregister_tool_handler() is None
    assert kiv_runtime.unregister_chat_handler() is None


# ---- authentication, handshake and the submitted frame ------------------------------------------

@pytest.mark.parametrize("setup,auth", [
    ({}, None),
    ({"file": "  file-token\n"}, '{"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":"file-token"}}'),
    ({"env": {"KIV_AUTH_TOKEN": " env-token ", "KIV_MEMORY_NAMESPACE": "team"}},
     '{"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"memory_namespace":"team","token":"env-token"}}'),
    ({"env": {"KIV_AGENT_ID": "agent-9", "KIV_AGENT_TOKEN": "secret"}},
     '{"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"agent_id":"agent-9","token":"secret"}}'),
])
def test_auth_and_handshake_frames(daemon, monkeypatch, setup, auth):
    if "file" in setup:
        token_file(os.environ["HOME"], setup["file"])
    for name, value in setup.get("env", {}).items():
        monkeypatch.setenv(name, value)
    kiv_runtime.register_tool_handler(echo_tool)
    rt = kiv_runtime.KivRuntime()
    out = rt.submit_proposal(json.dumps(PROPOSAL), session_id="", scope_json='{"tenantId": "t1"}')
    submitted = ('{"id":3,"jsonrpc":"2.0","method":"proposal.submit","params":{"proposal":'
                 + compact(PROPOSAL) + ',"scope":{"tenantId":"t1"},"session_id":""}}')
    # the recorder reads the daemon's log on its own thread: wait until it has the submitted frame
    daemon.wait_frame(lambda f: f.get("method") == "proposal.submit")
    assert daemon.texts() == ([auth] if auth else []) + [HANDSHAKE, submitted]
    assert json.loads(out) == {"method": "proposal.submit", "params": json.loads(submitted)["params"]}


def test_submit_params_and_argument_errors(daemon):
    rt = kiv_runtime.KivRuntime()
    with pytest.raises(RuntimeError, match="^no tool handler registered — call `register_tool_handler`"):
        rt.submit_proposal("not json")
    kiv_runtime.register_tool_handler(echo_tool)
    with pytest.raises(ValueError, match="^invalid proposal JSON: "):
        rt.submit_proposal("{")
    with pytest.raises(ValueError, match="^invalid scope JSON: "):
        rt.submit_proposal("{}", scope_json="[")
    with pytest.raises(TypeError, match="^argument 'session_id': "):
        rt.submit_proposal("{}", session_id=5)
    rt.submit_proposal("{}", scope_json="   ")
    rt.submit_proposal("[1]", session_id="s-1", scope_json=None)
    assert [f["params"] for f in daemon.requests("proposal.submit", count=2)] == [
        {"proposal": {}}, {"proposal": [1], "session_id": "s-1"}]


def test_auth_rejection_and_handshake_texts(daemon, monkeypatch, capfd, caplog):
    kiv_runtime.register_tool_handler(echo_tool)
    monkeypatch.setenv("KIV_AUTH_TOKEN", "tok")
    daemon.on("session.auth", {"error": {"code": 1, "message": "nope"}}, {"result": {}})
    with pytest.raises(RuntimeError) as e:
        kiv_runtime.KivRuntime().submit_proposal("{}")
    assert str(e.value) == "session.auth rejected by daemon: nope"

    daemon.on("server.handshake", {"result": {"protocol_version": 3, "server_version": "0.50.0"}})
    with pytest.raises(RuntimeError) as e:
        kiv_runtime.KivRuntime().submit_proposal("{}")
    assert str(e.value) == (
        "kiv daemon protocol mismatch: this client (kiv-runtime 0.46.0) speaks wire protocol v2, but "
        "kiv-server 0.50.0 speaks v3. They are incompatible — upgrade whichever is behind so both match.")

    # The version-skew notice is written to standard error before the call returns, and it is one
    # warning in logging, delivered by the module's own thread; KIV_NO_VERSION_WARNING makes it a
    # debug record and nothing else.
    def proxy_warnings(count):
        deadline = time.monotonic() + 60
        while True:
            said = [r.getMessage() for r in caplog.records if r.name == "kiv_runtime.daemon_client.proxy"]
            if len(said) >= count or time.monotonic() > deadline:
                return said
            time.sleep(0.02)

    notice = (
        "⚠ KIV version skew: client is kiv-runtime 0.46.0, daemon is kiv-server 0.47.1. They share wire "
        "protocol v2 so this connection works, but mismatched builds can behave unexpectedly "
        "(auth/login quirks, missing methods, changed defaults). Your KIV client/CLI is OLDER than the "
        "daemon — update the client. Run `kiv update` to reconcile every local component, or update the "
        "kiv-runtime npm/pip package. Suppress this notice with KIV_NO_VERSION_WARNING=1.")
    capfd.readouterr()
    daemon.on("server.handshake", {"result": {"protocol_version": 2, "server_version": "0.47.1"}})
    with caplog.at_level(logging.WARNING, logger="kiv_runtime"):
        kiv_runtime.KivRuntime().submit_proposal("{}")
        assert proxy_warnings(1) == [notice]
        monkeypatch.setenv("KIV_NO_VERSION_WARNING", "")
        kiv_runtime.KivRuntime().submit_proposal("{}")
        daemon.send({"jsonrpc": "2.0", "id": "x", "result": 1})  # a warning after it, delivered in order
        assert proxy_warnings(2) == [notice, "response with non-numeric id; ignoring"]
    assert capfd.readouterr().err == notice + "\n"


SKEW_PROGRAM = textwrap.dedent("""
    import logging, os, sys
    import kiv_runtime

    setup = sys.argv[1]
    if setup == "basicConfig(filename=...)":
        logging.basicConfig(filename=sys.argv[2])
    elif setup == "root logger at ERROR":
        logging.getLogger().setLevel(logging.ERROR)
    elif setup == "basicConfig()":
        logging.basicConfig()
    elif setup == "debug records to stdout":
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
    for _ in range(3):  # one connection each, to daemons of 0.47.0, 0.45.9 and 0.47.0 again
        kiv_runtime.KivRuntime().chat_event("warm-up", "done")
        os.write(2, b"-- returned\\n")
""")


def skew_notice(version, advice):
    return (f"⚠ KIV version skew: client is kiv-runtime 0.46.0, daemon is kiv-server {version}. They share wire "
            "protocol v2 so this connection works, but mismatched builds can behave unexpectedly (auth/login "
            f"quirks, missing methods, changed defaults). {advice} Run `kiv update` to reconcile every local "
            "component, or update the kiv-runtime npm/pip package. Suppress this notice with KIV_NO_VERSION_WARNING=1.")


NEWER = skew_notice("0.47.0", "Your KIV client/CLI is OLDER than the daemon — update the client.")
OLDER = skew_notice("0.45.9", "Your KIV daemon is OLDER than the client — update/restart the daemon.")
PROXY = "kiv_runtime.daemon_client.proxy"


@pytest.mark.parametrize("setup,suppressed,records", [
    ("no logging set up", False, []),
    ("basicConfig(filename=...)", False, [f"WARNING:{PROXY}:{NEWER}", f"WARNING:{PROXY}:{OLDER}"]),
    ("root logger at ERROR", False, []),
    ("basicConfig()", False, [f"WARNING:{PROXY}:{NEWER}", f"WARNING:{PROXY}:{OLDER}"]),
    ("debug records to stdout", False,
     [f"WARNING {PROXY} {NEWER}", f"WARNING {PROXY} {OLDER}", f"DEBUG {PROXY} {NEWER}"]),
    ("no logging set up", True, []),
    ("debug records to stdout", True, [f"DEBUG {PROXY} {NEWER}", f"DEBUG {PROXY} {OLDER}", f"DEBUG {PROXY} {NEWER}"]),
])
def test_the_version_skew_notice_is_on_standard_error_once_for_each_daemon_version(daemon, tmp_path, setup,
                                                                                  suppressed, records):
    # Whatever logging is set to, the module writes the notice to standard error itself, once for
    # each daemon version, before the call that met it returns (the program marks each return on
    # standard error). The record goes only where logging was told to put it: with nothing set up,
    # logging's last resort does not write the notice a second time. KIV_NO_VERSION_WARNING keeps
    # standard error clean; the notice is then a debug record.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kiv_runtime.__file__)))
    if suppressed:
        env["KIV_NO_VERSION_WARNING"] = ""
    daemon.on("server.handshake", *[{"result": {"protocol_version": 2, "server_version": v}}
                                    for v in ("0.47.0", "0.45.9", "0.47.0", "0.46.0")])
    log_file = tmp_path / "program.log"
    done = subprocess.run([sys.executable, "-c", SKEW_PROGRAM, setup, str(log_file)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    returned = "-- returned"
    written = [returned] * 3 if suppressed else [NEWER, returned, OLDER, returned, returned]
    on_stderr = done.stderr.splitlines()
    logged = [line for line in on_stderr if line.startswith(f"WARNING:{PROXY}:")]
    assert [line for line in on_stderr if line not in logged] == written
    assert logged == (records if setup == "basicConfig()" else [])
    if setup == "basicConfig(filename=...)":
        assert log_file.read_text(encoding="utf-8").splitlines() == records
    said = [line for line in done.stdout.splitlines() if "KIV version skew" in line]
    assert said == (records if setup == "debug records to stdout" else [])


# ---- deadlines, failures, concurrency -----------------------------------------------------------

def test_deadline_and_progress(daemon, monkeypatch):
    kiv_runtime.register_tool_handler(echo_tool)
    monkeypatch.setenv("KIV_EXECUTE_TIMEOUT", "1")
    rt = kiv_runtime.KivRuntime()
    daemon.on("proposal.submit", {"silence": True}, {"progress": {"every": 0.4, "count": 5}, "result": {"done": 1}})
    started = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        rt.submit_proposal("{}")
    assert str(e.value) == "daemon read timeout on proposal.submit after 1s of silence"
    assert 0.9 < time.monotonic() - started < 5
    started = time.monotonic()
    assert rt.submit_proposal("{}") == '{"done":1}'  # 2 s in all, never 1 s of silence
    assert time.monotonic() - started > 1.9


@pytest.mark.parametrize("rule,message", [
    ({"error": {"code": -32000, "message": "boom"}}, "rpc proposal.submit: -32000 boom"),
    ({"close": 1000}, "rpc channel closed for proposal.submit"),
    ({"drop": True}, "rpc channel closed for proposal.submit"),
])
def test_failed_calls_raise_the_client_text(daemon, rule, message):
    kiv_runtime.register_tool_handler(echo_tool)
    daemon.on("proposal.submit", rule, {"result": "again"})
    rt = kiv_runtime.KivRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.submit_proposal("{}")
    assert str(e.value) == message
    assert rt.submit_proposal("{}") == '"again"'  # nothing retried; the next call works


def test_out_of_order_replies_reach_their_callers_from_8_threads(daemon):
    kiv_runtime.register_tool_handler(echo_tool)
    daemon.on("proposal.submit", {"echo": True, "hold": 8})
    rt = kiv_runtime.KivRuntime()
    results, errors = {}, []
    ticks = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    def submit(i):
        try:
            results[i] = json.loads(rt.submit_proposal(json.dumps({"n": i})))
        except Exception as exc:  # reported below
            errors.append(exc)

    background = threading.Thread(target=ticker)
    background.start()
    threads = [threading.Thread(target=submit, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    before = ticks[0]
    time.sleep(0.3)
    assert ticks[0] > before  # the waiting threads do not hold the interpreter lock
    for t in threads:
        t.join(20)
    stop.set()
    background.join()
    assert errors == []
    assert results == {i: {"proposal": {"n": i}} for i in range(8)}
    ids = [f["id"] for f in daemon.requests("proposal.submit", count=8)]
    assert sorted(ids) == list(range(3, 11))


def test_ctrl_c_ends_a_wait_with_keyboard_interrupt(daemon, default_sigint_handler):
    kiv_runtime.register_tool_handler(echo_tool)
    daemon.on("proposal.submit", {"silence": True}, {"result": "later"})
    rt = kiv_runtime.KivRuntime()
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        rt.submit_proposal("{}")
    assert time.monotonic() - started < 3
    timer.join()
    assert rt.submit_proposal("{}") == '"later"'


EXIT_WHILE_WAITING = textwrap.dedent("""
    import threading, time
    import kiv_runtime

    kiv_runtime.register_tool_handler(lambda call_json: "null")

    def wait():
        kiv_runtime.KivRuntime().submit_proposal("{}")

    for _ in range(2):
        threading.Thread(target=wait, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
""")


def test_interpreter_exit_while_daemon_threads_wait_for_the_daemon(daemon):
    # Daemon threads wait for answers that never come while the program exits: a wait off the
    # main thread takes no interpreter lock (only the main thread runs signal handlers), so it
    # neither unwinds through the wait nor looks up an interpreter that is gone. The moment of
    # exit falls differently each time.
    daemon.on("proposal.submit", {"silence": True})
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kiv_runtime.__file__)))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_WAITING], env=env,
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr[-2000:]


def test_reconnects_after_the_daemon_restarts(daemon):
    kiv_runtime.register_tool_handler(echo_tool)
    rt = kiv_runtime.KivRuntime()
    rt.submit_proposal("{}")
    mark = len(daemon.events)
    daemon.command(cmd="restart", down=0.2)
    daemon.wait_event(lambda e: e["event"] == "disconnected", start=mark)
    time.sleep(0.1)
    assert json.loads(rt.submit_proposal('{"after": 1}'))["params"] == {"proposal": {"after": 1}}
    daemon.wait_frame(lambda f: f.get("params") == {"proposal": {"after": 1}})
    assert daemon.count("connected") == 2
    assert daemon.texts().count(HANDSHAKE) == 2


# ---- requests and notifications pushed by the daemon ---------------------------------------------

def tools_execute(frame_id, **params):
    return {"id": frame_id, "jsonrpc": "2.0", "method": "tools.execute", "params": params}


def test_tools_execute_replies(daemon):
    threads = set()
    served = []

    def tool(call_json):
        threads.add(threading.get_ident())
        call = json.loads(call_json)
        kind = call["tool"]
        served.append(kind)
        if kind == "raise":
            raise ValueError("bad input")
        return {"object": '{"b": 1, "a": [true]}', "string": '"text"', "dict": {"a": 1},
                "broken": "{nope"}.get(kind, call_json)

    kiv_runtime.register_tool_handler(tool)
    rt = kiv_runtime.KivRuntime()
    rt.submit_proposal("{}")  # connects and installs the tools.execute bridge
    daemon.send(
        tools_execute("t1", tool="object", parameters={}, action_id="a", request_id="r"),
        tools_execute("t2", tool="string"),
        tools_execute("t3", tool="dict"),
        tools_execute("t4", tool="raise"),
        tools_execute("t5", tool="broken"),
        tools_execute("t6", tool="raise"),
        tools_execute("t7", tool="echo", action_id="x", request_id="r-7"),
        tools_execute("t8", tool=5, parameters=[1, {"z": 0, "a": None}], action_id=7),
    )
    expected = {
        "t1": '{"id":"t1","jsonrpc":"2.0","result":{"a":[true],"b":1}}',
        "t2": '{"id":"t2","jsonrpc":"2.0","result":"text"}',
        "t3": ('{"error":{"code":-32000,"message":"Python tool callback must return str, got: '
               "'dict' object cannot be converted to 'PyString'\"},\"id\":\"t3\",\"jsonrpc\":\"2.0\"}"),
        "t4": ('{"error":{"code":-32000,"message":"Python tool callback raised: ValueError: bad input"},'
               '"id":"t4","jsonrpc":"2.0"}'),
        "t6": ('{"error":{"code":-32000,"message":"Python tool callback raised: ValueError: bad input"},'
               '"id":"t6","jsonrpc":"2.0"}'),
        "t7": ('{"id":"t7","jsonrpc":"2.0","result":'
               '{"action_id":"x","params":null,"request_id":"r-7","tool":"echo"}}'),
        "t8": ('{"id":"t8","jsonrpc":"2.0","result":'
               '{"action_id":"","params":[1,{"a":null,"z":0}],"request_id":"","tool":""}}'),
    }
    for request_id, text in expected.items():
        assert daemon.reply_to(request_id) == text
    broken = json.loads(daemon.reply_to("t5"))
    assert broken["error"]["code"] == -32000
    assert broken["error"]["message"].startswith("invalid tool result JSON: ")
    # every request answered once; each is served in a task of its own, so the order in which they
    # reach the queue is not the order of arrival
    answers = [f["id"] for f in daemon.frames() if isinstance(f.get("id"), str)]
    assert sorted(answers) == [f"t{i}" for i in range(1, 9)]
    # on one thread of the module's own, not on the caller's
    assert len(threads) == 1 and threading.get_ident() not in threads


def test_unregistered_and_replaced_tool_handlers(daemon):
    kiv_runtime.register_tool_handler(lambda call: '"first"')
    rt = kiv_runtime.KivRuntime()
    rt.submit_proposal("{}")
    kiv_runtime.unregister_tool_handler()
    daemon.send(tools_execute("u1", tool="x"))
    assert daemon.reply_to("u1") == (
        '{"error":{"code":-32000,"message":"tool handler was unregistered before the request could be '
        'dispatched"},"id":"u1","jsonrpc":"2.0"}')
    kiv_runtime.register_tool_handler(lambda call: '"second"')
    daemon.send(tools_execute("u2", tool="x"))
    assert daemon.reply_to("u2") == '{"id":"u2","jsonrpc":"2.0","result":"second"}'


def test_a_slow_tool_does_not_hold_up_replies_or_other_threads(daemon):
    release = threading.Event()

    def slow_tool(call_json):
        release.wait(10)
        return '"slow"'

    kiv_runtime.register_tool_handler(slow_tool)
    rt = kiv_runtime.KivRuntime()
    rt.submit_proposal("{}")
    daemon.send(tools_execute("s1", tool="slow"))
    time.sleep(0.2)
    # the tool runs on a thread of its own: this thread's call is answered meanwhile
    assert json.loads(rt.submit_proposal('{"while": 1}'))["params"] == {"proposal": {"while": 1}}
    release.set()
    assert daemon.reply_to("s1") == '{"id":"s1","jsonrpc":"2.0","result":"slow"}'


TOOL_AT_EXIT = textwrap.dedent("""
    import threading, time
    import kiv_runtime

    started = threading.Event()

    def tool(call_json):
        started.set()
        for _ in range(2000):
            time.sleep(0.001)  # lets the interpreter lock go and takes it back
        return "null"

    kiv_runtime.register_tool_handler(tool)
    rt = kiv_runtime.KivRuntime()
    rt.submit_proposal("{}")
    print("ready", flush=True)
    started.wait(10)
    print("exiting", flush=True)
""")


def test_interpreter_exit_while_a_pushed_tool_runs(daemon):
    # The daemon's tool call runs on a thread of the module; the interpreter ends that thread
    # when the tool takes the lock back after the program has begun to exit, and it is parked.
    daemon.on("proposal.submit", {"result": "ok"})
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kiv_runtime.__file__)))
    for n in range(3):
        child = subprocess.Popen([sys.executable, "-c", TOOL_AT_EXIT], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        daemon.send(tools_execute(f"x{n}", tool="t"))
        out, err = child.communicate(timeout=60)
        assert (child.returncode, out) == (0, "exiting\n"), err[-2000:]


def test_agent_chat_and_chat_events(daemon):
    rt = kiv_runtime.KivRuntime()
    connect(rt)
    daemon.send({"id": 40, "jsonrpc": "2.0", "method": "agent.chat", "params": {"session_id": "s", "prompt": "hi"}})
    assert daemon.reply_to(40) == (
        '{"error":{"code":-32000,"message":"no agent.chat handler registered on this agent"},'
        '"id":40,"jsonrpc":"2.0"}')

    seen = []

    def chat(params_json):
        seen.append(params_json)
        params = json.loads(params_json)
        # a callable may call blocking entries: it does not run on the async workers
        rt.chat_event(params["session_id"], "token", "Hel")
        rt.chat_event(params["session_id"], "done")
        raise RuntimeError("after streaming")

    kiv_runtime.register_chat_handler(chat)
    daemon.send({"id": 41, "jsonrpc": "2.0", "method": "agent.chat",
                 "params": {"session_id": "s-1", "prompt": "hi", "context": {"z": 1, "a": 2}}})
    assert daemon.reply_to(41) == '{"id":41,"jsonrpc":"2.0","result":{"accepted":true}}'
    daemon.wait_frame(lambda f: f.get("method") == "agent.chat.event" and f["params"] == {
        "delta": None, "kind": "done", "session_id": "s-1"})
    assert seen == ['{"context":{"a":2,"z":1},"prompt":"hi","session_id":"s-1"}']
    events = [t for t in daemon.texts() if '"agent.chat.event"' in t]
    assert events == [
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":null,"kind":"done","session_id":"warm-up"}}',
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":"Hel","kind":"token","session_id":"s-1"}}',
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":null,"kind":"done","session_id":"s-1"}}',
    ]
    # the handler raised: the next turn is still delivered
    daemon.send({"id": 42, "jsonrpc": "2.0", "method": "agent.chat", "params": {"session_id": "s-2"}})
    eventually(lambda: len(seen) == 2)
    kiv_runtime.unregister_chat_handler()
    daemon.send({"id": 43, "jsonrpc": "2.0", "method": "agent.chat", "params": {}})
    assert "no agent.chat handler" in daemon.reply_to(43)


def test_voice_events_and_cancellations(daemon):
    voice, cancels = [], []

    def on_cancel(request_id):
        cancels.append(request_id)
        if request_id == "boom":
            raise ValueError("handler failed")

    kiv_runtime.register_voice_event_handler(lambda sid, event: voice.append((sid, event)))
    kiv_runtime.register_tool_cancel_handler(on_cancel)
    rt = kiv_runtime.KivRuntime()
    connect(rt)

    def note(method, params):
        return {"jsonrpc": "2.0", "method": method, "params": params}

    daemon.send(
        note("voice.event", {"session_id": "v1", "event": {"kind": "partial", "text": "he"}}),
        note("voice.event", {}),
        note("voice.event", {"session_id": 5, "event": "hi"}),
        note("tools.cancel", {"request_id": "r-1"}),
        note("tools.cancel", {"request_id": ""}),
        note("tools.cancel", {"request_id": 7}),
        note("tools.cancel", {}),
        note("tools.cancel", {"request_id": "boom"}),
        note("tools.cancel", {"request_id": "r-2"}),
        {"id": 50, "jsonrpc": "2.0", "method": "no.such.method", "params": {}},
    )
    eventually(lambda: len(voice) == 3 and len(cancels) == 3)
    assert voice == [("v1", '{"kind":"partial","text":"he"}'), ("", ""), ("", '"hi"')]
    assert cancels == ["r-1", "boom", "r-2"]
    assert daemon.reply_to(50) == (
        '{"error":{"code":-32601,"message":"no handler registered on FFI client for `no.such.method`"},'
        '"id":50,"jsonrpc":"2.0"}')


def test_two_objects_reach_the_same_handlers(daemon):
    cancels = []
    kiv_runtime.register_tool_cancel_handler(cancels.append)
    first, second = kiv_runtime.KivRuntime(), kiv_runtime.KivRuntime()
    connect(first)
    connect(second)
    # a chat event is not answered: the recorder may not have read both connections yet
    eventually(lambda: len(daemon.connections()) == 2)
    conns = daemon.connections()
    for n, conn in enumerate(conns, 1):
        daemon.command(cmd="send", conn=conn, items=[
            {"json": {"jsonrpc": "2.0", "method": "tools.cancel", "params": {"request_id": f"c{n}"}}}])
    eventually(lambda: sorted(cancels) == ["c1", "c2"])


# ---- proposals with host tools ------------------------------------------------------------------

def test_execute_proposal_serves_its_tools_and_leaves_its_handler_registered(daemon):
    calls = []

    def tools(call_json):
        calls.append(json.loads(call_json))
        return json.dumps({"ok": calls[-1]["tool"]})

    daemon.on("proposal.submit", {
        "before": [{"json": tools_execute("x1", tool="lookup", parameters={"q": 1}, action_id="a1", request_id="r1")},
                   {"json": tools_execute("x2", tool="store", action_id="a2", request_id="r2")}],
        "delay": 0.5, "result": {"status": "completed"}})
    rt = kiv_runtime.KivRuntime()
    assert rt.execute_proposal(json.dumps(PROPOSAL), tools, session_id="s") == '{"status":"completed"}'
    assert daemon.reply_to("x1") == '{"id":"x1","jsonrpc":"2.0","result":{"ok":"lookup"}}'
    assert daemon.reply_to("x2") == '{"id":"x2","jsonrpc":"2.0","result":{"ok":"store"}}'
    # The daemon's two calls may be served in either order.
    assert sorted(calls, key=lambda c: c["request_id"]) == [
        {"action_id": "a1", "params": {"q": 1}, "request_id": "r1", "tool": "lookup"},
        {"action_id": "a2", "params": None, "request_id": "r2", "tool": "store"}]
    # tool_fn stays the registered handler: a later submit_proposal on another object uses it
    daemon.on("proposal.submit", {"before": [{"json": tools_execute("x3", tool="later")}], "delay": 0.3})
    kiv_runtime.KivRuntime().submit_proposal("{}")
    assert daemon.reply_to("x3") == '{"id":"x3","jsonrpc":"2.0","result":{"ok":"later"}}'


def test_concurrent_proposals_run_their_tools_in_their_own_callbacks(daemon):
    first = {"actions": [{"id": "first-1", "tool": "t"}]}
    second = {"actions": [{"id": "second-1", "tool": "t"}]}
    daemon.on("proposal.submit",
              {"delay": 1.5, "result": "first done"},
              {"before": [{"json": tools_execute("y1", tool="t", action_id="first-1")},
                          {"json": tools_execute("y2", tool="t", action_id="second-1")},
                          {"json": tools_execute("y3", tool="t", action_id="elsewhere")}],
               "delay": 0.5, "result": "second done"})
    rt = kiv_runtime.KivRuntime()
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault(
        "first", rt.execute_proposal(json.dumps(first), lambda call: '"by first"')))
    worker.start()
    daemon.wait_frame(lambda f: f.get("method") == "proposal.submit")
    # registered later, so it is the process-wide handler while both run
    assert rt.execute_proposal(json.dumps(second), lambda call: '"by second"') == '"second done"'
    worker.join(10)
    assert out == {"first": '"first done"'}
    assert daemon.reply_to("y1") == '{"id":"y1","jsonrpc":"2.0","result":"by first"}'
    assert daemon.reply_to("y2") == '{"id":"y2","jsonrpc":"2.0","result":"by second"}'
    assert daemon.reply_to("y3") == '{"id":"y3","jsonrpc":"2.0","result":"by second"}'
