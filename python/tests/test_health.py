"""Health data from Python: the four methods with the Fitbit Web API played by the scripted fake
server (build/testing/kiv_fake_http_server on 127.0.0.1), the HealthKit probe through the swift
stand-in, a keychain token through the keychain tool stand-in, and a temporary HOME."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import kiv_runtime
from thread_support import Ticker

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(REPO, "testing", "stand-ins")
BUILD = os.path.abspath(os.environ.get("KIV_BUILD_DIR") or os.path.join(REPO, "build"))
FAKE_SERVER = os.path.join(BUILD, "testing", "kiv_fake_http_server")

GUIDANCE = ("macOS HealthKit requires the host app to ship the com.apple.developer.healthkit entitlement and "
            "request per-type authorization via `kiv permissions request health_read`. Data appears on Mac only "
            "when an iPhone/Apple Watch pair is iCloud-syncing HealthKit.")
PROBE_FAILED = "HealthKit is present, but health data is not available in this macOS user session."
NEEDS_TOKEN = ("HealthKit is available only on macOS; on this platform sleep and activity need KIV_FITBIT_TOKEN "
               "(a Fitbit Web API token)")

SLEEP_PATH = "/1.2/user/-/sleep/date/2024-03-09/2024-03-10.json"
PROFILE_PATH = "/1/user/-/profile.json"
SLEEP = {"sleep": [{"startTime": "2024-03-09T23:10:30.000", "endTime": "2024-03-10T07:00:00.000",
                    "minutesAsleep": 400, "efficiency": 93,
                    "levels": {"summary": {"deep": {"minutes": 60}, "rem": {"minutes": 90}}}}]}


def day_path(day):
    return "/1/user/-/activities/date/%s.json" % day


class FakeFitbit:
    """The scripted server, started with its routes: {path: [reply, ...]}."""

    def __init__(self, routes, script_path):
        script_path.write_text(json.dumps({"routes": routes}))
        self.proc = subprocess.Popen([FAKE_SERVER, str(script_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.info = json.loads(self.proc.stdout.readline())

    @property
    def base_url(self):
        return self.info["base_url"]

    def requests(self):
        with urllib.request.urlopen(self.base_url + "/__kiv/requests") as r:
            return json.loads(r.read())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_SECURITY_BIN", os.path.join(STAND_INS, "security"))
    monkeypatch.setenv("KIV_PGREP_BIN", os.path.join(STAND_INS, "pgrep"))
    for name in ("KIV_FITBIT_TOKEN", "KIV_FITBIT_API_BASE", "KIV_SECURITY_STAND_IN_MODE", "KIV_SECURITY_STAND_IN_DIR",
                 "KIV_SWIFT_BIN", "KIV_SWIFT_FIXTURE", "KIV_SWIFT_LOG"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


@pytest.fixture
def fitbit(home, monkeypatch):
    servers = []

    def start(routes, token="tok"):
        server = FakeFitbit(routes, home / ("server-%d.json" % len(servers)))
        servers.append(server)
        monkeypatch.setenv("KIV_FITBIT_API_BASE", server.base_url)
        if token is not None:
            monkeypatch.setenv("KIV_FITBIT_TOKEN", token)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


def probe_answers(home, monkeypatch, **answer):
    (home / "swift.json").write_text(json.dumps({"healthkit": answer}))
    monkeypatch.setenv("KIV_SWIFT_FIXTURE", str(home / "swift.json"))
    monkeypatch.setenv("KIV_SWIFT_BIN", os.path.join(STAND_INS, "swift"))
    monkeypatch.setenv("KIV_SWIFT_LOG", str(home / "swift.log"))


@pytest.mark.parametrize("stdout,exit_code,available", [(" true\n", 0, True), ("TRUE", 0, False), ("true", 1, False)])
def test_status_through_the_probe(home, rt, monkeypatch, stdout, exit_code, available):
    probe_answers(home, monkeypatch, stdout=stdout, exit=exit_code)
    reason = "null" if available else json.dumps(PROBE_FAILED)
    flag = "true" if available else "false"
    assert rt.health_status() == ('{"available":%s,"backend":"healthkit","guidance":%s,"paired":%s,"reason":%s}'
                                  % (flag, json.dumps(GUIDANCE), flag, reason))


@pytest.mark.skipif(sys.platform == "darwin", reason="swift is found on PATH on macOS")
def test_linux_answers_without_swift_or_a_token(home, rt):
    assert json.loads(rt.health_status()) == {"available": False, "backend": "healthkit", "guidance": GUIDANCE,
                                              "paired": False, "reason": "HealthKit is available only on macOS"}
    assert rt.health_sleep("2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z") == (
        '{"available":false,"backend":"healthkit","reason":%s,"windows":[]}' % json.dumps(NEEDS_TOKEN))
    assert rt.health_activity("2024-03-01", "2024-03-02") == (
        '{"available":false,"backend":"healthkit","days":[],"reason":%s}' % json.dumps(NEEDS_TOKEN))


def test_sleep_from_fitbit_in_the_users_time_zone(fitbit, rt):
    server = fitbit({SLEEP_PATH: [{"body": json.dumps(SLEEP)}],
                     PROFILE_PATH: [{"body": json.dumps({"user": {"timezone": "Europe/Berlin"}})}]})
    # 2024-03-10T00:30+01:00 is still the 9th in UTC.
    answer = rt.health_sleep("2024-03-10T00:30:00+01:00", "2024-03-10t12:00:00z")
    assert answer == ('{"available":true,"backend":"fitbit","reason":null,"windows":[{"asleep_duration_minutes":400,'
                      '"confidence":0.9300000071525574,"end":"2024-03-10T06:00:00Z","source":"fitbit",'
                      '"stage_minutes":{"deep":60,"rem":90},"start":"2024-03-09T22:10:30Z"}]}')
    requests = server.requests()
    assert [r["target"] for r in requests] == [SLEEP_PATH, PROFILE_PATH]
    assert all(dict((k.lower(), v) for k, v in r["headers"])["authorization"] == "Bearer tok" for r in requests)


def test_keychain_token_and_activity_days(fitbit, home, rt):
    (home / ".kiv-test-keychain.json").write_text(json.dumps({"kiv": {"KIV_FITBIT_TOKEN": "from-keychain"}}))
    server = fitbit({day_path("2024-02-28"): [{"body": '{"summary":{"steps":100,"fairlyActiveMinutes":20,'
                                                        '"veryActiveMinutes":15}}'}],
                     day_path("2024-02-29"): [{"body": '{"goals":{}}'}]}, token=None)
    days = json.loads(rt.health_activity("2024-02-28", "2024-02-29"))
    assert days["available"] is True and days["backend"] == "fitbit"
    assert [(d["date"], d["steps"], d["exercise_minutes"]) for d in days["days"]] == [
        ("2024-02-28", 100, 35), ("2024-02-29", None, None)]
    assert sorted(days["days"][0]) == list(days["days"][0])
    headers = [dict((k.lower(), v) for k, v in r["headers"]) for r in server.requests()]
    assert [h["authorization"] for h in headers] == ["Bearer from-keychain"] * 2


def test_activity_failures_and_a_reversed_range(fitbit, rt):
    server = fitbit({day_path("2024-03-01"): [{"body": "{}"}],
                     day_path("2024-03-02"): [{"status": 401, "body": "expired"}]})
    assert rt.health_activity("2024-03-01", "2024-03-05") == (
        '{"available":false,"backend":"fitbit","days":[],"reason":"health backend error: GET '
        '/1/user/-/activities/date/2024-03-02.json -> 401 Unauthorized: expired"}')
    assert len(server.requests()) == 2
    assert rt.health_activity("2024-03-05", "2024-03-01") == '{"available":true,"backend":"fitbit","days":[],"reason":null}'
    assert len(server.requests()) == 2


def test_workouts_are_never_read(fitbit, rt):
    server = fitbit({})
    reason = ("HealthKit data is not available in this macOS user session." if sys.platform == "darwin"
              else "HealthKit is available only on macOS")
    assert rt.health_workouts("2024-03-01T00:00:00Z", "2024-03-02T00:00:00+02:00") == (
        '{"available":false,"backend":"healthkit","reason":%s,"workouts":[]}' % json.dumps(reason))
    assert server.requests() == []


@pytest.mark.parametrize("method,args,message", [
    ("health_sleep", ("2024-03-01", "2024-03-02T00:00:00Z"), "parse start: "),
    ("health_sleep", ("2024-03-01T00:00:00Z", "yesterday"), "parse end: "),
    ("health_sleep", ("nope", "nope"), "parse start: "),
    ("health_workouts", ("2024-03-01T00:00:00Z", "2024-03-02T25:00:00Z"), "parse end: "),
    ("health_activity", ("2025/03/05", "2025-03-06"), "parse start: input contains invalid characters"),
    ("health_activity", ("2025-03-05", "2025-02-30"), "parse end: input is out of range"),
    ("health_activity", ("2025-03-05", "2025-03-05T00:00:00Z"), "parse end: trailing input"),
])
def test_unparsable_arguments_raise_before_anything_runs(fitbit, rt, method, args, message):
    server = fitbit({})
    with pytest.raises(ValueError) as raised:
        getattr(rt, method)(*args)
    assert str(raised.value).startswith(message)
    assert server.requests() == []


def test_other_threads_run_and_ctrl_c_ends_a_request(fitbit, rt):
    server = fitbit({SLEEP_PATH: [{"head_delay_ms": 1500, "body": '{"sleep":[]}'}],
                     day_path("2024-03-01"): [{"head_delay_ms": 60000, "body": "{}"}]})
    with Ticker() as ticker:
        start = time.monotonic()
        assert json.loads(rt.health_sleep("2024-03-09T12:00:00Z", "2024-03-10T12:00:00Z"))["windows"] == []
        end = time.monotonic()
    assert end - start >= 1.5
    assert ticker.between(start, end) >= 10

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def fire():
        deadline = time.monotonic() + 30
        while len(server.requests()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    try:
        threading.Thread(target=fire, daemon=True).start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            rt.health_activity("2024-03-01", "2024-03-01")
        end = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert end - start < 30
