"""The secret methods of KivRuntime against the keychain tool stand-in
(testing/stand-ins/security, reached through KIV_SECURITY_BIN) with a temporary HOME."""
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import kiv_runtime

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(REPO, "testing", "stand-ins")
RESERVED = ("reserved_private_secret: this daemon-owned credential metadata is available only "
            "through its dedicated connection surface")


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("USERPROFILE", raising=False)
    monkeypatch.setenv("KIV_SECURITY_BIN", os.path.join(STAND_INS, "security"))
    monkeypatch.setenv("KIV_PGREP_BIN", os.path.join(STAND_INS, "pgrep"))
    for name in ("KIV_SECURITY_STAND_IN_MODE", "KIV_SECURITY_STAND_IN_DIR", "KIV_KEYCHAIN_HELPER_LIMIT_MS",
                 "KIV_KEYCHAIN_PROMPT_LIMIT_MS", "KIV_PGREP_STAND_IN_EXIT"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


def index_of(home):
    with open(home / ".kiv" / "secret_index.json", encoding="utf-8") as f:
        return f.read()


def test_put_get_status_delete_list_shapes_and_key_order(home, rt):
    value = ' "quoted" \\ back\nslash café ✓ '
    assert rt.secret_put("A", value) == '{"key":"A","service":"kiv","stored":true}'
    assert rt.secret_put("K", "v", service="b") == '{"key":"K","service":"b","stored":true}'
    assert rt.secret_get("A") == json.dumps({"key": "A", "service": "kiv", "value": value},
                                            ensure_ascii=False, separators=(",", ":"))
    assert rt.secret_get("A", None) == rt.secret_get("A", service="kiv")
    assert rt.secret_status("A") == '{"exists":true,"key":"A","service":"kiv"}'
    assert rt.secret_list() == ('{"secrets":[{"exists":true,"key":"K","service":"b"},'
                                '{"exists":true,"key":"A","service":"kiv"}]}')
    assert json.loads(index_of(home)) == {"entries": [{"service": "kiv", "key": "A"},
                                                      {"service": "b", "key": "K"}]}
    assert index_of(home).startswith('{\n  "entries": [\n    {\n      "service": "kiv",\n      "key": "A"')
    assert stat.S_IMODE(os.stat(home / ".kiv" / "secret_index.json").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(home / ".kiv").st_mode) == 0o700

    assert rt.secret_delete("A") == '{"deleted":true,"key":"A","service":"kiv"}'
    assert rt.secret_status("A") == '{"exists":false,"key":"A","service":"kiv"}'
    assert rt.secret_delete("never-stored") == '{"deleted":true,"key":"never-stored","service":"kiv"}'
    assert json.loads(index_of(home)) == {"entries": [{"service": "b", "key": "K"}]}
    assert json.loads(rt.secret_available()) == {"available": True}


def test_errors_not_found_reserved_and_wrong_types(home, rt):
    with pytest.raises(RuntimeError) as e:
        rt.secret_get("nope", service="svc")
    assert str(e.value) == ('{"code":"not_found","context":{"key":"nope","service":"svc"},'
                            '"message":"no entry for service=svc key=nope"}')
    for call in (lambda: rt.secret_put("ZEMBRIX_ACCESS_TOKEN", "x"),
                 lambda: rt.secret_get("ZEMBRIX_TOKENS_a"),
                 lambda: rt.secret_delete("OPENROUTER_OAUTH_API_KEY#chunk1", service="kiv"),
                 lambda: rt.secret_status("ZEMBRIX_AUTH_STATE_V2")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == RESERVED
    rt.secret_put("ZEMBRIX_ACCESS_TOKEN", "x", service="other")
    with pytest.raises(TypeError, match="value"):
        rt.secret_put("k", 5)
    with pytest.raises(TypeError, match="service"):
        rt.secret_get("k", service=3)
    with pytest.raises(RuntimeError):
        rt.secret_put("a\0b", "v")
    assert json.loads(index_of(home))["entries"] == [{"service": "other", "key": "ZEMBRIX_ACCESS_TOKEN"}]


def test_a_failing_check_lists_exists_null_and_a_corrupt_index_is_kept(home, rt, monkeypatch):
    rt.secret_put("k", "v")
    monkeypatch.setenv("KIV_SECURITY_STAND_IN_MODE", "fail")
    assert rt.secret_list() == '{"secrets":[{"exists":null,"key":"k","service":"kiv"}]}'
    monkeypatch.delenv("KIV_SECURITY_STAND_IN_MODE")

    corrupt = '{"entries": [{"service": "kiv"'
    (home / ".kiv" / "secret_index.json").write_text(corrupt)
    assert json.loads(rt.secret_put("n", "v"))["stored"] is True
    assert json.loads(rt.secret_delete("k"))["deleted"] is True
    assert index_of(home) == corrupt
    with pytest.raises(RuntimeError) as e:
        rt.secret_list()
    doc = json.loads(str(e.value))
    assert doc["code"] == "backend"
    assert doc["message"].startswith("secret store error: invalid secret index '%s'" %
                                     (home / ".kiv" / "secret_index.json"))


def test_two_processes_putting_at_once_keep_both_names(home):
    script = ("import sys, kiv_runtime\n"
              "rt = kiv_runtime.KivRuntime()\n"
              "for i in range(3): rt.secret_put(sys.argv[1] + str(i), 'v')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", script, name], env=env) for name in ("a", "b")]
    assert [p.wait(timeout=300) for p in procs] == [0, 0]
    names = {(e["service"], e["key"]) for e in json.loads(index_of(home))["entries"]}
    assert names == {("kiv", n + str(i)) for n in ("a", "b") for i in range(3)}


def test_without_the_keychain_tool(home, rt, monkeypatch):
    rt.secret_put("k", "v")
    monkeypatch.delenv("KIV_SECURITY_BIN")
    if sys.platform == "darwin":
        pytest.skip("the keychain tool is found on PATH on macOS")
    assert rt.secret_available() == ('{"available":false,"reason":"the macOS keychain is available only on macOS"}')
    unavailable = ('{"code":"unavailable","message":"secret store unavailable: '
                   'the macOS keychain is available only on macOS"}')
    for call in (lambda: rt.secret_put("k", "v"), lambda: rt.secret_get("k"), lambda: rt.secret_delete("k"),
                 lambda: rt.secret_status("k")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == unavailable
    assert rt.secret_list() == '{"secrets":[{"exists":null,"key":"k","service":"kiv"}]}'


def test_other_threads_run_while_the_keychain_tool_sleeps(home, rt, monkeypatch):
    rt.secret_put("k", "v")
    monkeypatch.setenv("KIV_SECURITY_STAND_IN_MODE", "sleep:1.5")
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.05)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.monotonic()
        assert json.loads(rt.secret_get("k"))["value"] == "v"
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert end - start >= 1.5
    assert len([t for t in ticks if start < t < end]) >= 10


def test_ctrl_c_kills_the_keychain_tool_and_raises_keyboard_interrupt(home, rt, monkeypatch):
    monkeypatch.setenv("KIV_SECURITY_STAND_IN_MODE", "hang")
    pid_file = home / ".kiv-test-keychain.pid"
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        def fire():
            deadline = time.monotonic() + 120
            while not pid_file.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=fire, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            rt.secret_get("k")
    finally:
        signal.signal(signal.SIGINT, previous)
    pid = int(pid_file.read_text())
    # Killed and reaped (a zombie would still answer signal 0).
    deadline = time.monotonic() + 10
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        assert time.monotonic() < deadline, "the keychain tool is still there"
        time.sleep(0.02)
