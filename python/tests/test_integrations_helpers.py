"""Calendar, Contacts and internet accounts from Python: the nine methods against the Swift tool
stand-ins (testing/stand-ins/swiftc, codesign, swift and open, reached through their settings)
with a temporary HOME, and their answers where those tools are not available."""
import json
import os
import signal
import sys
import threading
import time

import pytest

import kiv_runtime

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(REPO, "testing", "stand-ins")

EVENT = {"id": "e1", "calendar_id": "c1", "title": "Standup", "start": "2024-05-01T09:00:00Z",
         "end": "2024-05-01T09:15:00Z", "all_day": False, "location": None, "notes": None,
         "attendees": [{"name": "Ann", "email": "ann@x.org", "status": "accepted", "role": "chair",
                        "is_current_user": True}], "status": "confirmed"}

HELPER_ANSWERS = {
    "calendars": {"available": True, "backend": "eventkit",
                  "calendars": [{"id": "c1", "title": "Work", "source": "iCloud", "color": "#808080",
                                 "writable": True}]},
    "events": {"available": True, "backend": "eventkit", "events": [EVENT]},
    "create": {"ok": True, "event": EVENT},
    "update": {"ok": False, "reason": "event_not_found"},
    "delete": {"ok": True},
    "containers": {"available": False, "backend": "contacts_framework", "reason": "Contacts permission is denied",
                   "containers": []},
    "contacts": {"available": True, "backend": "contacts_framework", "total": 3,
                 "contacts": [{"id": "p1", "container_id": "k1", "display_name": "Ann Lee", "emails": [],
                               "phone_numbers": ["+1 555"], "organization": "ACME"}]},
}

ACCOUNTS = {"available": True, "provider": "apple_internet_accounts", "accounts": [
    {"id": "S1", "provider": "google", "label": "Gmail", "identifier": "S1", "capabilities": ["calendar"],
     "authenticated": True}]}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("KIV_NATIVE_HELPER_DIR", raising=False)
    for tool in ("swiftc", "codesign", "swift", "open"):
        monkeypatch.setenv("KIV_%s_BIN" % tool.upper(), os.path.join(STAND_INS, tool))
        monkeypatch.setenv("KIV_%s_LOG" % tool.upper(), str(tmp_path / (tool + ".log")))
    for name in ("KIV_SWIFTC_EXIT", "KIV_CODESIGN_EXIT", "KIV_OPEN_EXIT", "KIV_SWIFTC_DELAY_MS"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KIV_HELPER_LOG", str(tmp_path / "helper.log"))
    fixture = {command: {"stdout": json.dumps(body)} for command, body in HELPER_ANSWERS.items()}
    (tmp_path / "helper.json").write_text(json.dumps(fixture))
    monkeypatch.setenv("KIV_HELPER_FIXTURE", str(tmp_path / "helper.json"))
    (tmp_path / "swift.json").write_text(json.dumps({"accounts": {"stdout": json.dumps(ACCOUNTS)}}))
    monkeypatch.setenv("KIV_SWIFT_FIXTURE", str(tmp_path / "swift.json"))
    return tmp_path


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


def logged(home, tool):
    path = home / (tool + ".log")
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_calendar_methods_through_the_helper(home, rt):
    assert json.loads(rt.calendar_list())["calendars"][0]["color"] == "#808080"
    events = rt.calendar_events("2024-05-01 08:00:00+01:00", "2024-05-01t09:00:00Z")
    assert events.startswith('{"available":true,"backend":"eventkit","events":[{"all_day":false,"attendees":'
                             '[{"email":"ann@x.org","is_current_user":true,"name":"Ann","role":"chair",'
                             '"status":"accepted"}],"calendar_id":"c1",')
    rt.calendar_events("2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", calendar_ids=["c1", "c2"])
    created = rt.calendar_create_event(json.dumps({"calendar_id": "c1", "title": "Standup",
                                                   "start": "2024-05-01T11:00:00+02:00",
                                                   "end": "2024-05-01T09:15:00Z", "url": "https://x.org/m"}))
    assert json.loads(created)["event"]["id"] == "e1"
    assert rt.calendar_update_event('{"event_id": "gone"}') == '{"event":null,"ok":false,"reason":"event_not_found"}'
    assert rt.calendar_delete_event("e1") == '{"event":null,"ok":true,"reason":null}'

    runs = [(run["helper"], run["argv"]) for run in logged(home, "helper")]
    assert runs[:3] == [
        ("KIV EventKit Helper", ["calendars"]),
        ("KIV EventKit Helper", ["events", "2024-05-01T07:00:00+00:00", "2024-05-01T09:00:00+00:00"]),
        ("KIV EventKit Helper", ["events", "2024-05-01T00:00:00+00:00", "2024-04-01T00:00:00+00:00", "c1", "c2"]),
    ]
    assert runs[3][1] == ["create", '{"calendar_id":"c1","title":"Standup","start":"2024-05-01T09:00:00Z",'
                                    '"end":"2024-05-01T09:15:00Z","all_day":false,"notes":null,"location":null,'
                                    '"url":"https://x.org/m"}']
    assert runs[4][1][0] == "update" and runs[5][1] == ["delete", "e1"]
    # Built once into the per-user cache under HOME, then reused.
    assert len(logged(home, "swiftc")) == 1
    assert (home / "Library" / "Application Support" / "KIV" / "NativeHelpers").is_dir()


def test_contacts_methods_through_the_helper(home, rt):
    assert rt.contacts_containers() == ('{"available":false,"backend":"contacts_framework","containers":[],'
                                        '"reason":"Contacts permission is denied"}')
    assert rt.contacts_find("ann") == ('{"available":true,"backend":"contacts_framework","contacts":[{"container_id":'
                                       '"k1","display_name":"Ann Lee","emails":[],"id":"p1","organization":"ACME",'
                                       '"phone_numbers":["+1 555"]}],"reason":null,"total":3}')
    rt.contacts_find("Ann Lee", 2, container_ids=["k1"])
    assert [run["argv"] for run in logged(home, "helper")] == [
        ["containers"], ["contacts", "ann", "50"], ["contacts", "Ann Lee", "2", "k1"]]
    assert kiv_runtime.KivRuntime.contacts_find.__text_signature__ == "($self, query, limit=50, container_ids=None)"


def test_accounts_methods(home, rt, monkeypatch):
    assert rt.accounts_list() == ('{"accounts":[{"authenticated":true,"capabilities":["calendar"],"id":"S1",'
                                  '"identifier":"S1","label":"Gmail","provider":"google"}],"available":true,'
                                  '"provider":"apple_internet_accounts","reason":null}')
    assert rt.accounts_open() == '{"opened":true}'
    assert rt.accounts_open("S1") == '{"opened":true}'
    pane = "x-apple.systempreferences:com.apple.preferences.AppleIDPrefPane"
    assert [run["argv"] for run in logged(home, "open")] == [[pane], [pane]]
    monkeypatch.setenv("KIV_OPEN_EXIT", "1")
    with pytest.raises(RuntimeError) as failed:
        rt.accounts_open()
    assert json.loads(str(failed.value)) == {"code": "backend", "message": "accounts backend failed: open: exit status: 1"}
    (home / "swift.json").write_text(json.dumps({"accounts": {"exit": 1, "stderr": "error: no such module\n"}}))
    with pytest.raises(RuntimeError) as failed:
        rt.accounts_list()
    assert json.loads(str(failed.value)) == {
        "code": "backend", "message": "accounts backend failed: internet accounts swift failed: error: no such module"}


# One slow run per program: the method, the fixture file and entry that answers it, and the call.
SLOW_RUNS = [
    ("calendar_list", "helper.json", "calendars", lambda rt: rt.calendar_list()),
    ("contacts_find", "helper.json", "contacts", lambda rt: rt.contacts_find("ann")),
    ("accounts_list", "swift.json", "accounts", lambda rt: rt.accounts_list()),
]


@pytest.mark.parametrize("fixture_file, entry, call", [run[1:] for run in SLOW_RUNS],
                         ids=[run[0] for run in SLOW_RUNS])
def test_ctrl_c_ends_the_running_program(home, rt, default_sigint_handler, fixture_file, entry, call):
    path = home / fixture_file
    fixture = json.loads(path.read_text())
    answer = fixture[entry]
    pid_file = home / "program.pid"
    fixture[entry] = dict(answer, delay_ms=60000, pid_file=str(pid_file))
    path.write_text(json.dumps(fixture))
    fired = []

    def fire():
        deadline = time.monotonic() + 60
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        call(rt)
    assert fired and time.monotonic() - fired[0] < 3
    # Killed and reaped before the method returned (a zombie would still answer signal 0).
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)

    fixture[entry] = answer
    path.write_text(json.dumps(fixture))
    assert json.loads(call(rt))["available"] is True


def test_bad_input_starts_nothing(home, rt):
    for start, end, text in [("2024-05-01", "2024/05/02T00:00:00Z", "parse start: premature end of input"),
                             ("2024-05-01T00:00:00Z", "2024/05/02T00:00:00Z",
                              "parse end: input contains invalid characters")]:
        with pytest.raises(ValueError) as refused:
            rt.calendar_events(start, end)
        assert str(refused.value) == text
    with pytest.raises(TypeError):
        rt.calendar_events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", calendar_ids="c1")
    with pytest.raises(RuntimeError) as refused:
        rt.calendar_create_event("not json")
    error = json.loads(str(refused.value))
    assert error["code"] == "parse" and error["message"].startswith("parse EventCreateInput: ")
    with pytest.raises(RuntimeError) as refused:
        rt.calendar_update_event('{"title": "no id"}')
    assert json.loads(str(refused.value)) == {"code": "parse",
                                              "message": "parse EventUpdateInput: missing field `event_id` at line 1 column 18"}
    # An address that is not one is refused as an answer, before the helper runs.
    assert rt.calendar_update_event('{"event_id": "e1", "url": "not a url"}') == \
        '{"event":null,"ok":false,"reason":"invalid_url"}'
    assert logged(home, "helper") == [] and logged(home, "swiftc") == []


def test_helper_failures_are_runtime_errors(home, rt, monkeypatch):
    monkeypatch.setenv("KIV_CODESIGN_EXIT", "1")
    with pytest.raises(RuntimeError) as failed:
        rt.calendar_list()
    assert json.loads(str(failed.value)) == {
        "code": "backend", "message": "integration backend error: eventkit helper codesign failed with status exit status: 1"}
    monkeypatch.delenv("KIV_CODESIGN_EXIT")
    (home / "helper.json").write_text(json.dumps({"containers": {"stdout": "{}"}}))
    with pytest.raises(RuntimeError) as failed:
        rt.contacts_containers()
    assert json.loads(str(failed.value)) == {
        "code": "backend", "message": "integration backend error: contacts json: missing field `containers` at line 1 column 2"}


def test_without_the_swift_tools(home, rt, monkeypatch):
    if sys.platform == "darwin":
        pytest.skip("the tools are found on macOS")
    for tool in ("SWIFTC", "CODESIGN", "SWIFT", "OPEN"):
        monkeypatch.delenv("KIV_%s_BIN" % tool)
    reason = "backend not available: %s is available only on macOS"
    assert rt.calendar_list() == ('{"available":false,"backend":"eventkit","calendars":[],"reason":"%s"}'
                                  % (reason % "Calendar"))
    assert json.loads(rt.calendar_events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"))["available"] is False
    assert json.loads(rt.calendar_delete_event("e1")) == {"event": None, "ok": False, "reason": reason % "Calendar"}
    assert json.loads(rt.contacts_find("x"))["reason"] == reason % "Contacts"
    assert json.loads(rt.accounts_list())["provider"] == "none"
    with pytest.raises(RuntimeError) as failed:
        rt.accounts_open()
    assert json.loads(str(failed.value))["code"] == "backend"
    assert logged(home, "helper") == [] and logged(home, "swift") == [] and logged(home, "open") == []
