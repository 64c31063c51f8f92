"""The permission status methods of KivRuntime: permission_status, permission_request,
permission_explain and permission_domains, with a temporary HOME. The browser is searched in a
temporary PATH; the calendar status comes from the calendar helper stand-in (testing/stand-ins/swiftc
builds it, reached through KIV_SWIFTC_BIN)."""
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
STAND_INS = os.path.join(REPO, "testing", "stand-ins")

DOMAINS = ["browser", "contacts", "calendar", "mail", "accessibility", "screen_capture", "automation", "camera",
           "microphone", "health_read"]

linux_only = pytest.mark.skipif(sys.platform == "darwin", reason="the answers of a system without these permissions")


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("KIV_NATIVE_HELPER_DIR", raising=False)
    for tool in ("swiftc", "codesign"):
        monkeypatch.setenv("KIV_%s_BIN" % tool.upper(), os.path.join(STAND_INS, tool))
    for name in ("KIV_SWIFTC_EXIT", "KIV_CODESIGN_EXIT", "KIV_SWIFTC_DELAY_MS", "KIV_SWIFTC_LOG", "KIV_CODESIGN_LOG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KIV_HELPER_LOG", str(tmp_path / "helper.log"))
    return tmp_path


def helper_answers(home, monkeypatch, **auth_status):
    path = home / "helper.json"
    path.write_text(json.dumps({"auth-status": auth_status}))
    monkeypatch.setenv("KIV_HELPER_FIXTURE", str(path))


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


@pytest.fixture
def browser_path(tmp_path, monkeypatch):
    """PATH holding an empty directory, then one with an executable named chromium."""
    (tmp_path / "empty").mkdir()
    (tmp_path / "bin").mkdir()
    chromium = tmp_path / "bin" / "chromium"
    chromium.write_text("#!/bin/sh\n")
    chromium.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path / "empty", tmp_path / "bin"))
    return tmp_path


def linux_text(facility):
    return facility + " is a macOS privacy permission; it does not exist on Linux, so there is nothing to grant."


@linux_only
@pytest.mark.parametrize("call,expected", [
    (lambda rt: rt.permission_status("browser"),
     '{"domain":"browser","status":"granted","target_bundle_id":null}'),
    (lambda rt: rt.permission_request("mail", "com.apple.mail"),
     '{"domain":"mail","status":"not_applicable","target_bundle_id":"com.apple.mail"}'),
    (lambda rt: rt.permission_status("automation", target_bundle_id="com.apple.Safari"),
     '{"domain":"automation","status":"not_applicable","target_bundle_id":"com.apple.Safari"}'),
    (lambda rt: rt.permission_request("camera", ""),
     '{"domain":"camera","status":"not_applicable","target_bundle_id":""}'),
    (lambda rt: rt.permission_explain("browser"),
     '{"domain":"browser","fix":null,"message":"Granted.","status":"granted","target_bundle_id":null}'),
    (lambda rt: rt.permission_explain("mail"),
     '{"domain":"mail","fix":null,"message":"Not applicable on macOS.","status":"not_applicable",'
     '"target_bundle_id":null}'),
    (lambda rt: rt.permission_explain("screen_capture", "com.x"),
     '{"domain":"screen_capture","fix":null,"message":"%s","status":"not_applicable","target_bundle_id":"com.x"}'
     % linux_text("Screen Recording")),
])
def test_answers_are_compact_json_with_sorted_keys(browser_path, rt, call, expected):
    assert call(rt) == expected


@linux_only
def test_every_macos_permission_is_not_applicable_here(home, rt):
    facilities = {"contacts": "Contacts", "calendar": "Calendar", "accessibility": "Accessibility",
                  "screen_capture": "Screen Recording", "automation": "Automation", "camera": "Camera",
                  "microphone": "Microphone", "health_read": "HealthKit read access"}
    for domain, facility in facilities.items():
        assert json.loads(rt.permission_request(domain))["status"] == "not_applicable"
        explained = json.loads(rt.permission_explain(domain))
        assert (explained["status"], explained["message"], explained["fix"]) == \
            ("not_applicable", linux_text(facility), None)


@linux_only
def test_without_a_browser_on_path_browser_is_denied_with_its_remedy(browser_path, rt, monkeypatch):
    monkeypatch.setenv("PATH", str(browser_path / "empty"))
    assert json.loads(rt.permission_status("browser"))["status"] == "denied"
    explained = json.loads(rt.permission_explain("browser"))
    assert explained == {
        "domain": "browser", "status": "denied", "target_bundle_id": None,
        "message": "Browser automation depends on a Chrome/Chromium binary being installed and launchable.",
        "fix": "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH."}
    monkeypatch.delenv("PATH")
    assert json.loads(rt.permission_request("browser"))["status"] == "denied"


def test_domains_in_order(rt):
    assert rt.permission_domains() == json.dumps({"domains": DOMAINS}, separators=(",", ":"))


@pytest.mark.parametrize("name, shown", [("Camera",) * 2, (" mail",) * 2, ("CALENDAR",) * 2, ("",) * 2,
                                         ("x" * 4_000_000, "x" * 200 + " (first 200 of 4000000 bytes)")],
                         ids=["Camera", "space", "CALENDAR", "empty", "long"])
def test_unknown_domains_raise_the_invalid_domain_object(home, rt, name, shown):
    expected = json.dumps({"code": "invalid_domain", "message": "unknown permission domain: " + shown},
                          separators=(",", ":"))
    for method in (rt.permission_status, rt.permission_request, rt.permission_explain):
        with pytest.raises(RuntimeError) as raised:
            method(name)
        assert str(raised.value) == expected
    assert not (home / "helper.log").exists()


def test_arguments(home, rt):
    assert rt.permission_request("mail", None) == rt.permission_request("mail")
    assert rt.permission_explain("camera", target_bundle_id=None) == rt.permission_explain("camera")
    for call in (lambda: rt.permission_status(42), lambda: rt.permission_request(b"mail"),
                 lambda: rt.permission_explain("mail", 5), lambda: rt.permission_status("calendar", ["x"])):
        with pytest.raises(TypeError):
            call()
    assert not (home / "helper.log").exists()
    with pytest.raises(TypeError):
        rt.permission_domains("browser")


@linux_only
def test_calendar_status_comes_from_the_helper_and_request_from_the_probe(home, rt, monkeypatch):
    helper_answers(home, monkeypatch, stdout='{"status":"write_only"}')
    assert rt.permission_status("calendar", "com.x") == \
        '{"domain":"calendar","status":"write_only","target_bundle_id":"com.x"}'
    assert json.loads(rt.permission_request("calendar"))["status"] == "not_applicable"
    assert json.loads(rt.permission_explain("calendar"))["status"] == "not_applicable"
    runs = [json.loads(line)["argv"] for line in (home / "helper.log").read_text().splitlines()]
    assert runs == [["auth-status"]]
    # Without the compiler setting no helper can be built here: "unknown".
    monkeypatch.delenv("KIV_SWIFTC_BIN")
    assert json.loads(rt.permission_status("calendar"))["status"] == "unknown"


def test_other_threads_run_while_the_calendar_helper_runs(home, rt, monkeypatch):
    helper_answers(home, monkeypatch, stdout='{"status":"granted"}', delay_ms=1500)
    with Ticker() as ticker:
        start = time.monotonic()
        assert json.loads(rt.permission_status("calendar"))["status"] == "granted"
        end = time.monotonic()
    assert end - start >= 1.5
    assert ticker.between(start, end) >= 10


def test_ctrl_c_ends_the_calendar_helper_and_leaves_no_child(home, rt, monkeypatch):
    pid_file = home / "helper.pid"
    helper_answers(home, monkeypatch, stdout='{"status":"granted"}', delay_ms=60000, pid_file=str(pid_file))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def fire():
        deadline = time.monotonic() + 60
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    try:
        with Ticker() as ticker:
            threading.Thread(target=fire, daemon=True).start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                rt.permission_status("calendar")
            end = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert end - start < 50
    assert ticker.between(start, end) >= 3
    # Killed and reaped before the method returned (a zombie would still answer signal 0).
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)
