"""browser_run and browser_close on Debian's Chromium, against loopback pages of the fake HTTP
server (build/testing/kiv_fake_http_server); TMPDIR is each test's own directory, so the
browser's temporary profile and the processes using it can be followed."""
import gc
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import kiv_runtime
from thread_support import Ticker

BUILD = os.path.abspath(os.environ.get("KIV_BUILD_DIR") or
                        os.path.join(os.path.dirname(__file__), "..", "..", "build"))
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(REPO, "testing", "stand-ins")

SHOP = """<!doctype html><html><head><title>Shop</title></head><body style="margin:0">
<button style="position:absolute;top:10px;left:10px;width:120px;height:30px"
  onclick="document.getElementById('status').textContent='clicked buy'">Buy</button>
<input aria-label="Query" style="position:absolute;top:60px;left:10px;width:200px;height:24px"
  oninput="document.getElementById('typed').textContent='typed '+this.value"
  onkeydown="if(event.key==='Enter')document.getElementById('keys').textContent='enter pressed'">
<p id="status" style="position:absolute;top:100px;left:10px">idle</p>
<p id="typed" style="position:absolute;top:130px;left:10px">nothing typed</p>
<p id="keys" style="position:absolute;top:160px;left:10px">no keys</p>
<p id="scrolled" style="position:absolute;top:190px;left:10px">not scrolled</p>
<div style="height:4000px"></div>
<script>addEventListener('scroll',()=>{document.getElementById('scrolled').textContent='scrolled '+scrollY})</script>
</body></html>"""

# A button whose only content is text drawn on a canvas: only text recognition names it.
BASKET = """<!doctype html><html><head><title>Basket</title></head><body style="margin:40px">
<button style="padding:0;border:0;background:#fff"><canvas id="c" width="240" height="60"></canvas></button>
<script>
const g = document.getElementById('c').getContext('2d');
g.fillStyle = '#fff'; g.fillRect(0, 0, 240, 60);
g.fillStyle = '#000'; g.font = 'bold 36px sans-serif'; g.textBaseline = 'middle';
g.fillText('Checkout', 20, 30);
</script></body></html>"""

STATE = """<!doctype html><html><head><title>State</title></head><body>
<p id="out">none</p>
<script>document.getElementById('out').textContent =
  'cookie ' + document.cookie + ' stored ' + localStorage.getItem('theme')</script>
</body></html>"""


ASKS = """<!doctype html><html><head><title>Asks</title></head><body>
<script>alert('hello'); document.title = confirm('Delete everything?') ? 'confirmed' : 'refused';</script>
</body></html>"""


MOVES = """<!doctype html><html><head><title>Moves</title></head><body>
<script>setTimeout(() => { location.href = '/shop'; }, 400);</script>
</body></html>"""


def browser_pids(profile):
    """Processes whose command line names `profile` as their user-data directory."""
    needle = ("--user-data-dir=" + str(profile)).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if needle in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def eventually(check, limit=15.0):
    deadline = time.monotonic() + limit
    while True:
        if check():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


class PageServer:
    """The fake HTTP server on 127.0.0.1, port 0, serving `pages` ({path: html}) repeatedly."""

    def __init__(self, directory, pages):
        routes = {path: [{"status": 200, "headers": [["Content-Type", "text/html; charset=utf-8"]],
                          "body": body, "repeat": True}] for path, body in pages.items()}
        script = directory / "pages.json"
        script.write_text(json.dumps({"routes": routes}))
        program = os.path.join(BUILD, "testing", "kiv_fake_http_server")
        self.process = subprocess.Popen([program, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = json.loads(self.process.stdout.readline())["base_url"].rstrip("/")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = PageServer(tmp_path_factory.mktemp("pages"), {"/shop": SHOP, "/state": STATE, "/basket": BASKET,
                                                      "/asks": ASKS, "/moves": MOVES})
    yield s
    s.close()


UNPRELOADED_BROWSER = pathlib.Path(__file__).resolve().parents[2] / "testing" / "stand-ins" / "chromium-unpreloaded"


def use_the_real_browser(monkeypatch):
    """The browser found on PATH; in a run that preloads the sanitizer runtime into this
    interpreter, through the stand-in that starts it without the preload."""
    if os.environ.get("LD_PRELOAD"):
        monkeypatch.setenv("KIV_CHROMIUM_BIN", str(UNPRELOADED_BROWSER))
    else:
        monkeypatch.delenv("KIV_CHROMIUM_BIN", raising=False)


@pytest.fixture(autouse=True)
def private_tmp(monkeypatch, tmp_path):
    """TMPDIR of the test; the browser's own settings cleared."""
    assert shutil.which("chromium") or shutil.which("chromium-browser"), \
        "the tests need a Chromium-family browser (scripts/setup.sh)"
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.delenv("KIV_BROWSER_PROFILE_DIR", raising=False)
    use_the_real_browser(monkeypatch)
    return tmp


def profiles(tmp):
    return sorted(p for p in tmp.iterdir() if p.name.startswith("kiv-browser-profile-"))


def browser_tmpdir(profile):
    """The TMPDIR the browser on `profile` was started with."""
    for pid in browser_pids(profile):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                for entry in f.read().split(b"\0"):
                    if entry.startswith(b"TMPDIR="):
                        return pathlib.Path(entry[len(b"TMPDIR="):].decode())
        except OSError:
            pass
    return None


def run(rt, *operations, **kwargs):
    return json.loads(rt.browser_run(json.dumps({"operations": list(operations)}), **kwargs))


def test_a_script_runs_in_order_and_the_next_call_reuses_the_session(server, private_tmp):
    rt = kiv_runtime.KivRuntime()
    text = rt.browser_run(json.dumps({"operations": [
        {"op": "navigate", "url": server.base + "/shop"},
        {"op": "observe"},
        {"op": "click", "element_id": "el_0"},
        {"op": "type", "element_id": "el_1", "text": "red shoes"},
        {"op": "keypress", "key": "Enter", "modifiers": ["Shift", "option"]},
        {"op": "scroll", "delta_y": 300},
        {"op": "wait", "condition": "a11y_contains_text:Enter Pressed", "timeout_ms": 10000},
    ]}))
    assert " " not in text.split('"summary"')[0]  # compact
    steps = json.loads(text, object_pairs_hook=lambda pairs: pairs)[0][1]
    assert [dict(s)["op"] for s in steps] == ["navigate", "observe", "click", "type", "keypress", "scroll", "wait"]
    for step in steps:
        assert [k for k, _ in step] == ["data", "duration_ms", "error", "op", "status"]
        s = dict(step)
        assert (s["status"], s["error"]) == ("ok", None), s
        assert isinstance(s["duration_ms"], int) and s["duration_ms"] >= 0
    data = [dict(dict(s)["data"]) for s in steps]
    assert data[0] == {"url": server.base + "/shop"}
    assert list(data[1]) == ["element_count", "summary", "title", "url"]
    assert data[1]["title"] == "Shop" and data[1]["element_count"] == 2
    assert '[el_0] button "Buy"' in data[1]["summary"]
    assert data[2]["element_id"] == "el_0" and data[2]["resolved_to"].startswith("ax_")
    clicked = data[2]["resolved_to"]
    assert data[3]["element_id"] == "el_1" and data[3]["resolved_to"].startswith("ax_")
    assert data[4] == {"key": "Enter", "modifiers": ["Shift", "option"]}
    assert data[5] == {"delta_y": 300}
    assert data[6] == {"condition": "a11y_contains_text:Enter Pressed", "success": True}

    # The same browser: its page shows what the first call did, and the first call's ids resolve.
    # (The page scrolls after the wheel event's answer, on a busy machine some time after.)
    out = run(rt, {"op": "wait", "condition": "a11y_contains_text:scrolled 300", "timeout_ms": 10000},
              {"op": "observe"}, {"op": "click", "element_id": "el_0"})
    assert out["steps"][0]["data"]["success"] is True, out["steps"][0]
    summary = out["steps"][1]["data"]["summary"]
    for seen in ("clicked buy", "typed red shoes", "enter pressed", "scrolled 300"):
        assert seen in summary, summary
    assert out["steps"][2]["data"] == {"element_id": "el_0", "resolved_to": clicked}
    assert len(profiles(private_tmp)) == 1

    # A failing operation ends the run and the call returns; the unknown condition stops it too.
    out = run(rt, {"op": "scroll", "delta_y": -5}, {"op": "click", "element_id": "ax_99999"},
              {"op": "scroll", "delta_y": 5})
    assert [s["status"] for s in out["steps"]] == ["ok", "error"]
    assert out["steps"][1]["data"] is None and "ax_99999" in out["steps"][1]["error"]
    out = run(rt, {"op": "wait", "condition": "Page_loaded"}, {"op": "scroll", "delta_y": 5})
    assert out["steps"] == [{"data": None, "duration_ms": out["steps"][0]["duration_ms"],
                             "error": "unknown wait condition: Page_loaded", "op": "wait", "status": "error"}]
    assert rt.browser_run('{"operations":[]}') == '{"steps":[]}'
    assert rt.browser_close() is None


def test_recognised_text_names_its_element_on_a_display_of_scale_2(server, private_tmp):
    rt = kiv_runtime.KivRuntime()
    out = run(rt, {"op": "navigate", "url": server.base + "/basket"}, {"op": "observe", "ocr": True},
              extra_args=["--force-device-scale-factor=2"])
    assert [s["status"] for s in out["steps"]] == ["ok", "ok"], out
    assert '[el_0] button "Checkout"' in out["steps"][1]["data"]["summary"], out["steps"][1]["data"]["summary"]
    rt.browser_close()


def test_bad_arguments_raise_before_any_launch_and_a_failed_launch_leaves_the_slot_empty(private_tmp, monkeypatch):
    rt = kiv_runtime.KivRuntime()
    script = '{"operations":[]}'
    for kwargs, error in [({"width": -1}, OverflowError), ({"height": 2 ** 32}, OverflowError),
                          ({"extra_args": "--kiosk"}, TypeError), ({"extra_args": ["--a", 1]}, TypeError),
                          ({"headed": "yes"}, TypeError)]:
        with pytest.raises(error):
            rt.browser_run(script, **kwargs)
    with pytest.raises(TypeError):
        rt.browser_run(None)
    assert profiles(private_tmp) == []

    monkeypatch.setenv("KIV_CHROMIUM_BIN", str(private_tmp / "no-such-browser"))
    with pytest.raises(RuntimeError, match=r"^launch chrome: Browser not available: Failed to launch Chrome: "):
        rt.browser_run(script)
    assert profiles(private_tmp) == []
    use_the_real_browser(monkeypatch)
    assert rt.browser_run(script) == '{"steps":[]}'
    assert len(profiles(private_tmp)) == 1
    rt.browser_close()


def test_an_invalid_first_script_keeps_the_browser_and_close_is_idempotent(private_tmp):
    rt = kiv_runtime.KivRuntime()
    assert rt.browser_close() is None
    with pytest.raises(RuntimeError, match=r"^parse script: unknown field `extra`, expected `operations` or "
                                           r"`session_ref` at line 1 column \d+$"):
        rt.browser_run('{"operations":[],"extra":1}')
    [first] = profiles(private_tmp)
    assert browser_pids(first)
    assert rt.browser_run('{"operations":[]}') == '{"steps":[]}'
    assert profiles(private_tmp) == [first]

    assert rt.browser_close() is None
    assert rt.browser_close() is None
    assert eventually(lambda: not browser_pids(first) and not first.exists())
    # A new browser with a new profile.
    assert rt.browser_run('{"operations":[{"op":"click","element_id":"el_0"}]}').count('"status":"error"') == 1
    [second] = profiles(private_tmp)
    assert second != first and browser_pids(second)
    rt.browser_close()


def test_two_runtimes_have_two_browsers_and_racing_threads_share_one(private_tmp):
    a, b = kiv_runtime.KivRuntime(), kiv_runtime.KivRuntime()
    a.browser_run('{"operations":[]}')
    b.browser_run('{"operations":[]}')
    assert len(profiles(private_tmp)) == 2

    c = kiv_runtime.KivRuntime()
    results = []
    threads = [threading.Thread(target=lambda: results.append(c.browser_run('{"operations":[]}'))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ['{"steps":[]}'] * 2
    assert len(profiles(private_tmp)) == 3
    for rt in (a, b, c):
        rt.browser_close()


def test_a_collected_runtime_leaves_no_browser_or_profile(private_tmp):
    rt = kiv_runtime.KivRuntime()
    rt.browser_run('{"operations":[]}')
    [profile] = profiles(private_tmp)
    pids = browser_pids(profile)
    assert pids
    del rt
    gc.collect()
    assert eventually(lambda: not browser_pids(profile) and not profile.exists())


@pytest.mark.parametrize("keep", ["global", "daemon_thread"])
def test_interpreter_exit_leaves_no_browser_or_profile(private_tmp, keep):
    # A daemon thread's frame is never released at exit: its runtime object is never collected.
    program = f"""
import glob, os, threading, time
import kiv_runtime
rt = kiv_runtime.KivRuntime()
rt.browser_run('{{"operations":[]}}')
if {keep!r} == "daemon_thread":
    threading.Thread(target=lambda held: time.sleep(600), args=(rt,), daemon=True).start()
    del rt
print(*glob.glob(os.path.join(os.environ["TMPDIR"], "kiv-browser-profile-*")), flush=True)
"""
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    [profile] = [pathlib.Path(p) for p in done.stdout.split()]
    assert eventually(lambda: not browser_pids(profile) and not profile.exists())


def test_a_killed_interpreter_takes_its_browser_with_it(private_tmp):
    program = """
import glob, os, sys, time
import kiv_runtime
rt = kiv_runtime.KivRuntime()
rt.browser_run('{"operations":[]}')
print(*glob.glob(os.path.join(os.environ["TMPDIR"], "kiv-browser-profile-*")), flush=True)
time.sleep(600)
"""
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    host = subprocess.Popen([sys.executable, "-c", program], env=env, stdout=subprocess.PIPE, text=True)
    profile = None
    try:
        profile = pathlib.Path(host.stdout.readline().strip())
        assert profile.name.startswith("kiv-browser-profile-")
        assert browser_pids(profile)
        host.kill()  # SIGKILL: no exit hook runs
        host.wait(timeout=30)
        assert eventually(lambda: not browser_pids(profile), limit=5.0), browser_pids(profile)
    finally:
        host.kill()
        host.wait()
        for pid in browser_pids(profile) if profile else []:
            os.kill(pid, signal.SIGKILL)  # what a failed check left


def test_a_long_tmpdir_launches_and_nothing_is_left_in_it(server, private_tmp, monkeypatch):
    # 200 characters: the browser's socket path under it would pass the system's limit.
    tmp = pathlib.Path(str(private_tmp) + "/" + "d" * (199 - len(str(private_tmp))))
    tmp.mkdir()
    assert len(str(tmp)) == 200
    monkeypatch.setenv("TMPDIR", str(tmp))
    rt = kiv_runtime.KivRuntime()
    out = run(rt, {"op": "navigate", "url": server.base + "/shop"}, {"op": "observe"})
    assert [s["status"] for s in out["steps"]] == ["ok", "ok"], out
    [profile] = profiles(tmp)
    browser_tmp = browser_tmpdir(profile)
    assert browser_tmp is not None and browser_tmp.name.startswith("kiv-browser-tmp-"), browser_tmp
    rt.browser_close()
    assert eventually(lambda: not profile.exists())
    assert not browser_tmp.exists()
    assert list(tmp.iterdir()) == []


STARTING = """
import glob, os, signal, sys, threading, time
import kiv_runtime
tmp = os.environ["TMPDIR"]
known = set(glob.glob(os.path.join(tmp, "kiv-browser-profile-*", "kiv-session")))
rt = kiv_runtime.KivRuntime()
threading.Thread(target=lambda: rt.browser_run('{"operations":[]}'), daemon=True).start()
# The session's profile is made and marked (the lock file, then the mark) before the browser starts.
while not set(glob.glob(os.path.join(tmp, "kiv-browser-profile-*", "kiv-session"))) - known:
    time.sleep(0.001)
# The browser is starting.
if sys.argv[1] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
"""

LIVE = """
import glob, json, os, sys
import kiv_runtime
rt = kiv_runtime.KivRuntime()
rt.browser_run('{"operations":[]}')
print(*glob.glob(os.path.join(os.environ["TMPDIR"], "kiv-browser-profile-*")), flush=True)
sys.stdin.readline()
out = json.loads(rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": sys.argv[1]}]})))
print(out["steps"][0]["status"], flush=True)
rt.browser_close()
"""


def test_a_launch_removes_the_profiles_of_processes_that_ended_while_their_browser_started(server, private_tmp):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    live = subprocess.Popen([sys.executable, "-c", LIVE, server.base + "/shop"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        [kept] = [pathlib.Path(p) for p in live.stdout.readline().split()]
        earlier = []
        for way in ("exit", "kill"):
            done = subprocess.run([sys.executable, "-c", STARTING, way], env=env, capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == (0 if way == "exit" else -signal.SIGKILL), done.stderr
            # Its profile stays behind, the earlier process's went at its launch.
            [left] = [p for p in profiles(private_tmp) if p != kept]
            assert left not in earlier
            earlier.append(left)
            assert eventually(lambda: not browser_pids(left))

        rt = kiv_runtime.KivRuntime()
        assert rt.browser_run('{"operations":[]}') == '{"steps":[]}'
        [own] = [p for p in profiles(private_tmp) if p != kept]
        assert own not in earlier
        rt.browser_close()
        # The other process's session was left as it was.
        live.stdin.write("\n")
        live.stdin.flush()
        assert live.stdout.readline().strip() == "ok"
        assert live.wait(timeout=60) == 0
    finally:
        live.kill()
        live.wait()


def test_ctrl_c_in_a_long_wait_raises_promptly_and_keeps_the_session(server, private_tmp):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        rt = kiv_runtime.KivRuntime()
        run(rt, {"op": "navigate", "url": server.base + "/shop"})
        sent = {}
        waiting = threading.Event()

        def fire():
            # Counted from the start of the call, so that a slow machine cannot deliver the
            # interrupt before the test is ready to see it.
            waiting.wait(60)
            time.sleep(1.0)
            sent["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

        thread = threading.Thread(target=fire, daemon=True)
        thread.start()
        with Ticker() as ticker:
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                waiting.set()
                run(rt, {"op": "wait", "condition": "element_with_name:never there", "timeout_ms": 60000})
            ended = time.monotonic()
        thread.join()
        assert ended - sent["at"] < 1.0, ended - sent["at"]
        assert ticker.between(started, ended) >= 5  # other threads ran while it waited
        out = run(rt, {"op": "observe"})
        assert out["steps"][0]["data"]["url"] == server.base + "/shop"
        assert len(profiles(private_tmp)) == 1
        rt.browser_close()
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("condition,first", [
    # url_changed reads the URL the closed session still knows, and runs out of time; the next
    # operation then fails as on any closed session, and the run stops there.
    ("url_changed", {"op": "wait", "status": "ok", "data": {"condition": "url_changed", "success": False},
                     "error": None}),
    # A wait that reads the page fails as every operation on a closed page does.
    ("element_with_name:never there", {"op": "wait", "status": "error", "data": None,
                                       "error": "Browser not available: Page closed"}),
])
def test_a_close_while_a_run_waits_is_no_crash(server, private_tmp, condition, first):
    rt = kiv_runtime.KivRuntime()
    run(rt, {"op": "navigate", "url": server.base + "/shop"})
    [profile] = profiles(private_tmp)
    out = {}
    running = threading.Event()

    def go():
        running.set()
        out["run"] = run(rt, {"op": "wait", "condition": condition, "timeout_ms": 3000}, {"op": "observe"},
                         {"op": "navigate", "url": server.base + "/state"})

    thread = threading.Thread(target=go)
    thread.start()
    running.wait(60)
    time.sleep(1.0)  # counted from the start of the call: the run waits by then
    rt.browser_close()
    thread.join(120)
    steps = out["run"]["steps"]
    shown = [{k: s[k] for k in ("op", "status", "data", "error")} for s in steps]
    closed = {"op": "observe", "status": "error", "data": None, "error": "Browser not available: Page closed"}
    assert shown == ([first, closed] if first["status"] == "ok" else [first]), out
    if first["status"] == "ok":
        assert steps[0]["duration_ms"] >= 3000
    # The session's browser ended with the close; none was started again for the run.
    assert eventually(lambda: not browser_pids(profile) and not profile.exists())
    assert profiles(private_tmp) == []


def test_dialogs_are_answered_and_a_killed_browser_is_started_again(server, private_tmp):
    rt = kiv_runtime.KivRuntime()
    # The alert is accepted and the confirm refused as they open: the page goes on.
    out = run(rt, {"op": "navigate", "url": server.base + "/asks"}, {"op": "observe"})
    assert [s["status"] for s in out["steps"]] == ["ok", "ok"], out
    assert out["steps"][1]["data"]["title"] == "refused"

    [profile] = profiles(private_tmp)
    killed = browser_pids(profile)
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    assert eventually(lambda: not set(killed) & set(browser_pids(profile)))
    time.sleep(0.5)  # the session sees its connection end
    # The next call runs on a browser started again with the same profile.
    out = run(rt, {"op": "navigate", "url": server.base + "/shop"}, {"op": "observe"})
    assert [s["status"] for s in out["steps"]] == ["ok", "ok"], out
    assert out["steps"][1]["data"]["title"] == "Shop"
    assert profiles(private_tmp) == [profile]
    assert browser_pids(profile)
    rt.browser_close()
    assert eventually(lambda: not browser_pids(profile) and not profile.exists())


def test_a_wait_longer_than_the_clock_can_count_waits_for_its_condition(server, private_tmp):
    rt = kiv_runtime.KivRuntime()
    for timeout_ms in (2 ** 62, 2 ** 64 - 1):
        out = run(rt, {"op": "navigate", "url": server.base + "/moves"},
                  {"op": "wait", "condition": "url_changed", "timeout_ms": timeout_ms})
        assert out["steps"][1]["data"] == {"condition": "url_changed", "success": True}, out
        assert out["steps"][1]["duration_ms"] >= 100
    rt.browser_close()


def test_a_stored_session_bundle_is_replayed_before_the_script(server, private_tmp, tmp_path, monkeypatch):
    rt = kiv_runtime.KivRuntime()
    script = {"session_ref": {"key": "shop-session"}, "operations": [{"op": "navigate", "url": server.base + "/state"}]}
    # Without the keychain tool (Linux without its setting) nothing runs.
    monkeypatch.delenv("KIV_SECURITY_BIN", raising=False)
    with pytest.raises(RuntimeError, match=r'^session_ref: \{"code":"unavailable",'):
        rt.browser_run(json.dumps(script))

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_SECURITY_BIN", os.path.join(STAND_INS, "security"))
    monkeypatch.setenv("KIV_PGREP_BIN", os.path.join(STAND_INS, "pgrep"))
    for name in ("KIV_SECURITY_STAND_IN_MODE", "KIV_SECURITY_STAND_IN_DIR"):
        monkeypatch.delenv(name, raising=False)
    origin = server.base
    rt.secret_put("shop-session", json.dumps({
        "cookies": [{"name": "sid", "value": "abc123", "domain": "127.0.0.1"}],
        "local_storage": {origin: {"theme": "dark"}},
        "headers": {"X-Ignored": "1"}}))
    # Cookies and storage are set on the page the session shows: first be at the origin.
    run(rt, {"op": "navigate", "url": server.base + "/state"})
    out = json.loads(rt.browser_run(json.dumps({**script, "operations": script["operations"] + [{"op": "observe"}]})))
    assert [(s["op"], s["status"], s["data"] if s["op"] != "observe" else None) for s in out["steps"]] == [
        ("set_cookies", "ok", {"cookies_set": 1}),
        ("set_local_storage", "ok", {"items_set": 1, "origin": origin}),
        ("navigate", "ok", {"url": server.base + "/state"}),
        ("observe", "ok", None)]
    assert "cookie sid=abc123 stored dark" in out["steps"][3]["data"]["summary"]

    # A bundle whose cookie has no domain is refused and names no value.
    rt.secret_put("bad-session", json.dumps({"cookies": [{"name": "sid", "value": "abc123", "domain": ""}]}))
    with pytest.raises(RuntimeError) as raised:
        rt.browser_run(json.dumps({"session_ref": {"key": "bad-session"}, "operations": []}))
    assert str(raised.value) == ("session_ref value is not a valid SessionBundle: "
                                 "cookie `sid` (cookies[0]) has an empty domain")
    rt.browser_close()
