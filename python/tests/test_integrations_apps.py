"""Notes, Reminders and Photos from Python: the methods against the osascript stand-in
(testing/stand-ins/osascript, a node script reached through KIV_OSASCRIPT_BIN) with a
temporary HOME, and their answers where osascript is not available."""
import json
import os
import signal
import sys
import threading
import time

import pytest

import kiv_runtime
from thread_support import Ticker

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OSASCRIPT = os.path.join(REPO, "testing", "stand-ins", "osascript")

STORE = {
    "/System/Applications/Notes.app": {"accounts": [
        {"id": "acc", "name": "iCloud", "notes": [
            {"id": "n1", "name": "Bread", "plaintext": "flour", "container": {"name": "Kitchen"}},
            {"id": "n2", "name": "Other", "plaintext": "water"}]}]},
    "/System/Applications/Reminders.app": {"lists": [
        {"id": "l1", "name": "Home", "reminders": [
            {"id": "r1", "name": "Call", "completed": False},
            {"id": "r2", "name": "Done", "completed": True}]}]},
    "/System/Applications/Photos.app": {"albums": [{"id": "al", "name": "Trips", "mediaItems": [{}, {}, {}]}]},
}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_OSASCRIPT_BIN", OSASCRIPT)
    monkeypatch.setenv("KIV_OSASCRIPT_LOG", str(tmp_path / "osascript.log"))
    fixture = tmp_path / "store.json"
    fixture.write_text(json.dumps(STORE))
    monkeypatch.setenv("KIV_OSASCRIPT_FIXTURE", str(fixture))
    monkeypatch.delenv("KIV_OSASCRIPT_SCRIPT", raising=False)
    return tmp_path


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


def logged_argv(home):
    path = home / "osascript.log"
    if not path.exists():
        return []
    return [json.loads(line)["argv"] for line in path.read_text().splitlines() if "argv" in json.loads(line)]


def script(home, monkeypatch, **answer):
    path = home / "script.json"
    path.write_text(json.dumps(answer))
    monkeypatch.delenv("KIV_OSASCRIPT_FIXTURE")
    monkeypatch.setenv("KIV_OSASCRIPT_SCRIPT", str(path))


def test_the_five_methods_answer_sorted_json_with_the_default_limits(home, rt):
    assert rt.notes_accounts() == ('{"accounts":[{"id":"acc","name":"iCloud"}],"available":true,'
                                   '"backend":"notes_app","reason":null}')
    assert rt.notes_find("BREAD") == ('{"available":true,"backend":"notes_app","notes":[{"folder":"Kitchen",'
                                      '"id":"n1","modified":null,"name":"Bread"}],"reason":null}')
    assert json.loads(rt.notes_find("", limit=1))["notes"][0]["id"] == "n1"
    assert rt.reminders_lists() == ('{"available":true,"backend":"reminders_app","lists":[{"id":"l1","name":"Home"}],'
                                    '"reason":null}')
    assert rt.reminders_items() == ('{"available":true,"backend":"reminders_app","reason":null,"reminders":'
                                    '[{"completed":false,"due":null,"id":"r1","list":null,"name":"Call"}]}')
    assert rt.photos_albums() == ('{"albums":[{"count":3,"id":"al","name":"Trips"}],"available":true,'
                                  '"backend":"photos_app","reason":null}')
    assert logged_argv(home) == [
        ["-l", "JavaScript", "-", "accounts"],
        ["-l", "JavaScript", "-", "find", "BREAD", "50"],
        ["-l", "JavaScript", "-", "find", "", "1"],
        ["-l", "JavaScript", "-", "lists"],
        ["-l", "JavaScript", "-", "items", "50"],
        ["-l", "JavaScript", "-"],
    ]
    assert kiv_runtime.KivRuntime.notes_find.__text_signature__ == "($self, query, limit=50)"
    assert kiv_runtime.KivRuntime.reminders_items.__text_signature__ == "($self, limit=50)"


def test_bad_arguments_are_refused_before_anything_runs(home, rt):
    with pytest.raises(TypeError, match="limit"):
        rt.notes_find("q", limit=None)
    with pytest.raises(TypeError, match="limit"):
        rt.reminders_items(None)
    with pytest.raises(TypeError, match="limit"):
        rt.reminders_items("3")
    with pytest.raises(OverflowError):
        rt.notes_find("q", -1)
    with pytest.raises(TypeError, match="query"):
        rt.notes_find(5)
    assert logged_argv(home) == []
    # Quotes, blanks and line breaks reach the program's argv unchanged.
    rt.notes_find('say "hi"; rm -rf /\nnext line', 2**64 - 1)
    assert logged_argv(home) == [["-l", "JavaScript", "-", "find", 'say "hi"; rm -rf /\nnext line',
                                  "18446744073709551615"]]


def test_failures_of_the_program_are_unavailable_answers(home, rt, monkeypatch):
    script(home, monkeypatch, exit=1, stderr_base64="b29wcw==")
    assert rt.reminders_lists() == ('{"available":false,"backend":"reminders_app","lists":[],'
                                    '"reason":"integration backend error: osascript failed: oops"}')
    monkeypatch.setenv("KIV_OSASCRIPT_BIN", str(home / "missing"))
    assert json.loads(rt.photos_albums())["reason"] == ("integration backend error: osascript: "
                                                        "No such file or directory")


def test_without_osascript(home, rt, monkeypatch):
    if sys.platform == "darwin":
        pytest.skip("osascript is found on PATH on macOS")
    monkeypatch.delenv("KIV_OSASCRIPT_BIN")
    fake = home / "bin" / "osascript"
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\ntouch %s\n" % (home / "ran"))
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(fake.parent) + os.pathsep + os.environ.get("PATH", ""))
    assert rt.notes_accounts() == ('{"accounts":[],"available":false,"backend":"notes_app",'
                                   '"reason":"backend not available: Notes is available only on macOS"}')
    assert rt.notes_find("x") == ('{"available":false,"backend":"notes_app","notes":[],'
                                  '"reason":"backend not available: Notes is available only on macOS"}')
    assert rt.reminders_lists() == ('{"available":false,"backend":"reminders_app","lists":[],'
                                    '"reason":"backend not available: Reminders is available only on macOS"}')
    assert rt.reminders_items(3) == ('{"available":false,"backend":"reminders_app",'
                                     '"reason":"backend not available: Reminders is available only on macOS",'
                                     '"reminders":[]}')
    assert rt.photos_albums() == ('{"albums":[],"available":false,"backend":"photos_app",'
                                  '"reason":"backend not available: Photos is available only on macOS"}')
    assert not (home / "ran").exists()


def test_other_threads_run_while_a_program_runs(home, rt, monkeypatch):
    script(home, monkeypatch, delay_ms=1500,
           stdout='{"available":true,"backend":"photos_app","reason":null,"albums":[]}')
    with Ticker() as ticker:
        start = time.monotonic()
        assert json.loads(rt.photos_albums())["available"] is True
        end = time.monotonic()
    assert end - start >= 1.5
    assert ticker.between(start, end) >= 10


def test_ctrl_c_ends_a_slow_program_and_leaves_no_child(home, rt, monkeypatch):
    pid_file = home / "osascript.pid"
    script(home, monkeypatch, delay_ms=60000, pid_file=str(pid_file))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def fire():
        deadline = time.monotonic() + 60
        while not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    try:
        with Ticker() as ticker:
            threading.Thread(target=fire, daemon=True).start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                rt.notes_find("anything")
            end = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert end - start < 30
    assert ticker.between(start, end) >= 3
    # Killed and reaped before the method returned (a zombie would still answer signal 0).
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)
