"""The module in a child of fork(): each family's call answers in a child as in its parent,
whatever the parent ran before it (the child makes the runtime's threads again on its first use,
with none of the parent's work), in children of os.fork() from the main thread or another thread,
in "fork"-mode multiprocessing workers, and in children forked while another thread makes the
module's first waiting call.

Each scenario runs in an interpreter of its own, which forks beside the module's running threads
(so these tests are marked `fork`); a child that does not answer within its limit is killed and
reported as hung."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import kiv_runtime

MODULE_DIR = os.path.dirname(kiv_runtime.__file__)
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OSASCRIPT = os.path.join(REPO, "testing", "stand-ins", "osascript")

pytestmark = pytest.mark.fork

BASE = textwrap.dedent("""
    import json, os, sys, threading, time
    import kiv_runtime as k

    TIMES = ("duration_ms", "total_duration_ms", "timestamp")

    def stable(value):
        # The answer without what differs from one run to the next (times).
        if isinstance(value, str):
            try:
                parsed = json.loads(value)
            except ValueError:
                return value
            return json.dumps(stable(parsed)) if isinstance(parsed, (dict, list)) else value
        if isinstance(value, dict):
            return {key: stable(v) for key, v in value.items() if key not in TIMES}
        if isinstance(value, (list, tuple)):
            return [stable(v) for v in value]
        return value

    def answer(call):
        try:
            return "ok " + json.dumps(stable(call()))
        except BaseException as e:
            return "raised " + type(e).__name__ + ": " + str(e)

    def wait_child(pid, limit):
        # Whether the child ended within `limit` (seconds); a child still there then is killed.
        end = time.monotonic() + limit
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > end:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return False
            time.sleep(0.01)
        return True

    def fork_child(call):
        # A child of os.fork() made on this thread that writes what `call` gives: (pid, pipe).
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, answer(call).encode())
            os._exit(0)
        os.close(w)
        return pid, r

    def child_answer(pid, r, limit=30.0):
        # What the child of fork_child wrote, or "hung".
        ended = wait_child(pid, limit)
        text = os.read(r, 1 << 20).decode()
        os.close(r)
        return text if ended else "hung"

    def in_child(call, limit=30.0):
        # What `call` gives in a child of os.fork() made on this thread, or "hung".
        return child_answer(*fork_child(call), limit)
""")


def interpreter(tmp_path, name, body, env=None):
    """Starts body in an interpreter with a HOME of its own; returns the running process."""
    home = tmp_path / name
    home.mkdir()
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_DAEMON") and k != "HOME"}
    child_env.update(PYTHONPATH=MODULE_DIR, HOME=str(home), TMPDIR=str(home), **(env or {}))
    return subprocess.Popen([sys.executable, "-c", BASE + textwrap.dedent(body)], env=child_env, cwd=str(home),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(proc, timeout=300):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, out + err
    return out


PLAN = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "echo", "parameters": {"x": 1}}]})

# One call of each family that runs on the module's threads or holds process-wide state: the
# setup, then the call made in the parent and again in a child.
FAMILIES = {
    "agents": ("", "k.agents_list()"),
    "agents_external": ("", "k.agents_list_external(False)"),
    "scheduler": ("k.create_task('t', 'p')", "k.list_scheduled_tasks()"),
    "automation": ("", "k.run_applescript(json.dumps({'script': 'x'}))"),
    "execute": ("", f"k.execute({PLAN!r}, ['echo'], lambda name, params: json.dumps(params))"),
    "workflows": ("os.makedirs('runs')", "k.list_paused_workflows('runs')"),
    "voice": ("", "k.enroll_speaker('a', json.dumps({'data_b64': '', 'sample_rate': 16000, 'channels': 1}))"),
    "voice_streams": ("", "k.transcribe_stream_stop('s')"),
    "secrets": ("rt = k.KivRuntime()", "rt.secret_list()"),
    "integrations": ("rt = k.KivRuntime()", "rt.calendar_list()"),
    "vision": ("", "k.vision_ocr(json.dumps({'image_path': 'missing.png'}))"),
    "patterns": ("AGENT = json.dumps({'name': 'w', 'system_prompt': '', 'tools': [], 'max_turns': 2, 'metadata': {}})",
                 "k.run_pipeline('[' + AGENT + ',' + AGENT + ']', 'task', lambda spec, prompt: json.dumps("
                 "{'name': 'w', 'answer': prompt + '!', 'turns': 1, 'tool_calls': 0, 'duration_ms': 1.0}))"),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_each_family_answers_in_a_child_as_in_its_parent(tmp_path, family):
    setup, call = FAMILIES[family]
    done = finished(interpreter(tmp_path, family, f"""
        {setup}
        parent = answer(lambda: {call})
        child = in_child(lambda: {call})
        again = answer(lambda: {call})
        print(json.dumps([parent, child, again]))
    """, env={"KIV_OSASCRIPT_BIN": OSASCRIPT}))
    parent, child, again = json.loads(done)
    assert child == parent, (parent, child)
    assert again == parent
    # These answer with an error by design here (no audio, no session, no image).
    assert not parent.startswith("raised") or family in ("voice", "voice_streams", "vision"), parent


def tools_execute(frame_id):
    return {"json": {"id": frame_id, "jsonrpc": "2.0", "method": "tools.execute", "params": {"tool": "where"}}}


def test_a_runtime_object_of_the_parent_connects_its_own_connection_in_the_child(tmp_path, daemon):
    # The parent's object, used in a child: the child's call goes over a connection of its own,
    # where the daemon's push of a tool call is served by the child's dispatch thread with the
    # handler it inherited; the parent's connection and answers are untouched by it.
    daemon.on("proposal.submit", *({"before": [tools_execute(i)], "delay": 0.5, "echo": True}
                                   for i in ("parent", "child", "parent again")))
    done = finished(interpreter(tmp_path, "rt", """
        k.register_tool_handler(lambda call: json.dumps({"pid": os.getpid()}))
        rt = k.KivRuntime()
        first = rt.submit_proposal('{"from": "parent"}')
        child = in_child(lambda: rt.submit_proposal('{"from": "child"}'))
        after = rt.submit_proposal('{"from": "parent again"}')
        print(json.dumps([first, child, after]))
    """, env={"KIV_DAEMON_URL": daemon.url}))
    first, child, after = json.loads(done)
    assert json.loads(first)["proposal"] == {"from": "parent"}
    assert child.startswith("ok "), child
    assert json.loads(json.loads(child[3:]))["proposal"] == {"from": "child"}
    assert json.loads(after)["proposal"] == {"from": "parent again"}
    assert daemon.count("connected") == 2
    served = {i: json.loads(daemon.reply_to(i))["result"]["pid"] for i in ("parent", "child", "parent again")}
    assert served["parent"] == served["parent again"] != served["child"], served


def test_a_browser_of_the_parent_stays_the_parents(tmp_path):
    # The child launches a browser of its own and ends it at its exit; the parent's browser and
    # its session go on.
    done = finished(interpreter(tmp_path, "browser", """
        rt = k.KivRuntime()
        script = '{"operations":[{"op":"navigate","url":"about:blank"}]}'
        first = answer(lambda: rt.browser_run(script))
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, answer(lambda: rt.browser_run(script)).encode())
            sys.exit(0)  # the exit hook closes the child's own browsers, none of the parent's
        os.close(w)
        ended = wait_child(pid, 60)
        child = os.read(r, 1 << 20).decode()
        print(json.dumps([ended, first, child, answer(lambda: rt.browser_run(script))]))
        rt.browser_close()
    """))
    ended, first, child, after = json.loads(done)
    assert ended
    assert child == first
    assert after == first


FIRST_CALL_RACE = """
    # A thread makes the module's first waiting call while the main thread forks.
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 0.0
    started = threading.Event()
    def first():
        started.set()
        k.agents_list()
    t = threading.Thread(target=first)
    t.start()
    started.wait()
    time.sleep(delay)
    print(in_child(k.agents_list, limit=20))
    t.join()
"""


def test_a_child_forked_while_another_thread_makes_the_first_waiting_call_answers(tmp_path):
    procs = []
    for i in range(8):
        home = f"race{i}"
        body = FIRST_CALL_RACE.replace("float(sys.argv[1]) if len(sys.argv) > 1 else 0.0", repr(0.0005 * i))
        procs.append(interpreter(tmp_path, home, body))
    answers = [finished(p).strip() for p in procs]
    assert answers == ['ok "[]"'] * 8, answers


FIRST_PLANS_RACE = """
    # Two threads run their first plans while this one forks a child after another, each child
    # running a plan of its own: no child may meet what the parent makes once (descriptions,
    # tables) half made by a parent thread.
    plan = json.dumps({"id": "p", "actions": [{"id": "a%d" % i, "type": "tool_call", "tool": "echo",
                                                "parameters": {"x": i}} for i in range(50)]})
    run = lambda: k.execute(plan, ["echo"], lambda name, params: "null")
    k.agents_list()  # the runtime made, so that the threads' first plans start at once
    go = threading.Event()
    def first():
        go.wait()
        run()
    threads = [threading.Thread(target=first) for _ in range(2)]
    [t.start() for t in threads]
    go.set()
    children = [fork_child(run) for _ in range(12)]
    answers = [child_answer(pid, r, 20) for pid, r in children]
    [t.join() for t in threads]
    alone = answer(run)
    print(json.dumps([alone == each for each in answers]))
"""


def test_children_forked_while_other_threads_run_their_first_plans_answer(tmp_path):
    # Without the module's once-made parts made at its import, a child now and then waited for
    # ever on one that a parent thread was making at the fork.
    procs = [interpreter(tmp_path, f"plans{i}", FIRST_PLANS_RACE) for i in range(8)]
    answers = [json.loads(finished(p)) for p in procs]
    assert answers == [[True] * 12] * 8, answers


def test_fork_mode_pool_workers_answer_after_the_parent_used_the_module(tmp_path):
    done = finished(interpreter(tmp_path, "pool", """
        import multiprocessing
        parent = k.agents_list()

        def job(i):
            return k.agents_list(), k.list_scheduled_tasks()

        with multiprocessing.get_context("fork").Pool(4) as pool:
            result = pool.map_async(job, range(8))
            answers = result.get(60)
        print(json.dumps([parent, answers]))
    """))
    parent, answers = json.loads(done)
    assert answers == [[parent, "[]"]] * 8


def test_a_child_forked_from_a_worker_thread_answers(tmp_path):
    # The thread that forks is not the main one; the child's calls run on threads it makes.
    done = finished(interpreter(tmp_path, "thread", f"""
        k.agents_list()
        call = lambda: (k.agents_list(), k.execute({PLAN!r}, ['echo'], lambda name, params: "null"))
        parent = answer(call)
        out = []
        t = threading.Thread(target=lambda: out.append(in_child(call)))
        t.start()
        t.join()
        print(json.dumps([parent, out[0]]))
    """))
    parent, child = json.loads(done)
    assert child == parent


BUILD = os.environ.get("KIV_BUILD_DIR") or os.path.join(REPO, "build")

# Each family's first calls, on a worker thread and then on the main thread, after the module's
# import; what the program prints is the names of the module's threads that are left.
FAMILIES_EVERYWHERE = """
    SETUP
    def calls():
        for call in CALLS:
            answer(call)
    worker = threading.Thread(target=calls)
    worker.start()
    worker.join()
    calls()
    time.sleep(0.2)
    names = sorted(open(f"/proc/self/task/{tid}/comm").read().strip() for tid in os.listdir("/proc/self/task")
                   if int(tid) != os.getpid())
    print(json.dumps(names))
"""


def families_everywhere():
    setup = "\n".join(setup for setup, _ in FAMILIES.values() if setup)
    calls = "[" + ", ".join(f"lambda: {call}" for _, call in FAMILIES.values()) + "]"
    return textwrap.dedent(FAMILIES_EVERYWHERE).replace("SETUP", setup).replace("CALLS", calls)


def test_every_thread_the_module_starts_carries_its_name(tmp_path):
    # A child forked from a thread ends once no thread of its program is left: the module's own
    # threads are told from the program's by their names ("kiv-" and what they do).
    env = {"PATH": os.path.join(REPO, "testing", "stand-ins") + os.pathsep + os.environ.get("PATH", ""),
           "KIV_OSASCRIPT_BIN": OSASCRIPT}
    names = json.loads(finished(interpreter(tmp_path, "names", families_everywhere(), env=env)))
    assert names and all(name.startswith("kiv-") for name in names), names


def test_no_static_of_the_module_is_made_after_its_import(tmp_path):
    # A function-local static is made under a guard that a child of fork() made while another
    # thread was making it waits on for ever. Every one the families reach is made at the import,
    # or is one per process (kiv-base's PerProcess, made anew in a child); the watcher preloaded
    # here reports those made after the import, by their offsets in the module.
    watcher = os.path.join(BUILD, "testing", "libkiv_static_watch.so")
    module = os.path.realpath(kiv_runtime.__file__)
    body = "import ctypes\nctypes.CDLL(None).kiv_static_watch_start()\n" + families_everywhere()
    env = {"LD_PRELOAD": watcher, "KIV_STATIC_WATCH_LIBRARY": os.path.basename(module), "KIV_OSASCRIPT_BIN": OSASCRIPT}
    proc = interpreter(tmp_path, "statics", body, env=env)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, out + err
    offsets = sorted({int(line.split()[1], 16) for line in err.splitlines() if line.startswith("static ")})
    if offsets:
        symbols = subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True, text=True).stdout
        table = sorted((int(address, 16), name) for address, _, name in
                       (line.split(" ", 2) for line in symbols.splitlines() if line.count(" ") >= 2)
                       if all(c in "0123456789abcdef" for c in address))
        made = sorted({max((entry for entry in table if entry[0] <= offset), default=(0, "?"))[1] for offset in offsets})
        raise AssertionError(f"statics made after the import: {made}")
