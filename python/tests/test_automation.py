"""Automation, natural language and the agent-to-UI check from Python: the osascript and
shortcuts stand-ins (testing/stand-ins/, named by KIV_OSASCRIPT_BIN and KIV_SHORTCUTS_BIN), the
answers where the platform has neither, and the in-process checks."""
import json
import os
import signal
import threading
import time

import pytest

import kiv_runtime

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OSASCRIPT = os.path.join(REPO, "testing", "stand-ins", "osascript")
SHORTCUTS = os.path.join(REPO, "testing", "stand-ins", "shortcuts")
UNSUPPORTED = "automation backend not supported on this platform: "


@pytest.fixture
def stand_ins(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setenv("KIV_OSASCRIPT_BIN", OSASCRIPT)
    monkeypatch.setenv("KIV_OSASCRIPT_LOG", str(tmp_path / "osascript.log"))
    monkeypatch.setenv("KIV_SHORTCUTS_BIN", SHORTCUTS)
    monkeypatch.setenv("KIV_SHORTCUTS_LOG", str(tmp_path / "shortcuts.log"))
    for name in ("KIV_OSASCRIPT_SCRIPT", "KIV_OSASCRIPT_FIXTURE", "KIV_SHORTCUTS_SCRIPT", "KIV_SHORTCUTS_LIST",
                 "APP_SANDBOX_CONTAINER_ID"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


def play(stand_ins, monkeypatch, program, **answer):
    path = stand_ins / (program + "-script.json")
    path.write_text(json.dumps(answer))
    monkeypatch.setenv("KIV_" + program.upper() + "_SCRIPT", str(path))


def log(stand_ins, program):
    path = stand_ins / (program + ".log")
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_applescript_and_notification_through_osascript(stand_ins, monkeypatch):
    play(stand_ins, monkeypatch, "osascript", stdout="done\n\n")
    out = kiv_runtime.run_applescript(json.dumps({"script": "x", "language": "JavaScript", "args": ["a", "b"]}))
    assert out == '{"stdout":"done","stderr":"","exit_code":0}'
    assert kiv_runtime.local_notification('{"title":"Hi","body":"There","subtitle":"Sub"}') == \
        '{"delivered":true,"platform":"macos","backend":"user-notification-apple-event"}'
    argvs = [entry["argv"] for entry in log(stand_ins, "osascript")]
    assert argvs == [["-l", "AppleScript", "-", "a", "b"], ["-l", "AppleScript", "-", "Hi", "There", "Sub", ""]]

    play(stand_ins, monkeypatch, "osascript", delay_ms=20000)
    with pytest.raises(RuntimeError, match=r"^subprocess failed \(exit None\): osascript timed out after 300ms$"):
        kiv_runtime.run_applescript('{"script":"delay 20","timeout_ms":300}')


@pytest.mark.parametrize("fn,args,message", [
    ("run_applescript", "{}", "invalid args: missing field `script` at line 1 column 2"),
    ("run_applescript", '{"script":""}', "invalid input: script source is empty"),
    ("run_powershell", "{}", "invalid args: missing field `script` at line 1 column 2"),
    ("run_powershell", '{"script":"x"}', UNSUPPORTED + "powershell.exe is only available on Windows"),
    ("local_notification", '{"title":"   ","body":"b"}', "title is required"),
    ("local_notification", '{"title":"t","body":""}', "body is required"),
    ("local_notification", '{"title":"t"}', "invalid args: missing field `body` at line 1 column 13"),
    ("list_shortcuts", "[1]", "invalid args: invalid type: integer `1`, expected a string at line 1 column 2"),
    ("run_shortcut", '{"name_or_id":"","input":"x"}', "invalid input: shortcut name/identifier is empty"),
    ("run_shortcut", "null", "invalid args: invalid type: unit value, expected struct RunShortcutArgs at line 1 column 4"),
])
def test_refusals_start_nothing(stand_ins, fn, args, message):
    with pytest.raises(RuntimeError) as raised:
        getattr(kiv_runtime, fn)(args)
    assert str(raised.value) == message
    assert log(stand_ins, "osascript") == [] and log(stand_ins, "shortcuts") == []
    assert os.listdir(stand_ins / "tmp") == []


def test_sandbox_and_platform_answers(stand_ins, monkeypatch):
    monkeypatch.setenv("APP_SANDBOX_CONTAINER_ID", "")
    with pytest.raises(RuntimeError, match="AppleScript automation is denied by TCC"):
        kiv_runtime.run_applescript('{"script":"x"}')
    with pytest.raises(RuntimeError, match=r"`shortcuts\(1\)` invocation is denied by TCC"):
        kiv_runtime.run_shortcut('{"name_or_id":"S","input":"x"}')
    monkeypatch.delenv("APP_SANDBOX_CONTAINER_ID")
    if os.uname().sysname != "Darwin":
        monkeypatch.delenv("KIV_OSASCRIPT_BIN")
        monkeypatch.delenv("KIV_SHORTCUTS_BIN")
        for fn, args, program in [("run_applescript", '{"script":"x"}', "osascript"),
                                  ("local_notification", '{"title":"t","body":"b"}', "osascript"),
                                  ("list_shortcuts", "{}", "shortcuts"),
                                  ("run_shortcut", '{"name_or_id":"S","input":"x"}', "shortcuts")]:
            with pytest.raises(RuntimeError) as raised:
                getattr(kiv_runtime, fn)(args)
            assert str(raised.value) == UNSUPPORTED + program + " is available only on macOS"
    assert log(stand_ins, "osascript") == [] and log(stand_ins, "shortcuts") == []
    assert os.listdir(stand_ins / "tmp") == []


def test_shortcuts_listed_as_tools_and_run(stand_ins, monkeypatch):
    listing = stand_ins / "list.txt"
    listing.write_text("Morning Routine (3F2A-77)\n\n  Get Weather!\n")
    monkeypatch.setenv("KIV_SHORTCUTS_LIST", str(listing))
    tools = json.loads(kiv_runtime.list_shortcuts("{}"))
    assert [(t["name"], t["identifier"], t["tool_slug"]) for t in tools] == [
        ("Morning Routine (3F2A-77)", None, "shortcut_morning_routine_3f2a_77"),
        ("Get Weather!", None, "shortcut_get_weather")]
    tools = json.loads(kiv_runtime.list_shortcuts('{"with_identifiers":true,"folder":"Home"}'))
    assert tools[0]["identifier"] == "3F2A-77"
    assert tools[0]["tool_description"] == 'Run the macOS Shortcut "Morning Routine" (id=3F2A-77).'
    assert list(tools[0]) == ["name", "identifier", "tool_slug", "tool_description", "parameters_schema"]

    play(stand_ins, monkeypatch, "shortcuts", stdout="a\n\n", stderr=" note")
    out = kiv_runtime.run_shortcut('{"name_or_id":"Get Weather!","input":"Paris","output_type":"public.plain-text"}')
    assert out == '{"stdout":"a","stderr":" note","exit_code":0}'
    runs = log(stand_ins, "shortcuts")
    assert runs[1]["argv"] == ["list", "--folder-name", "Home", "--show-identifiers"]
    run = runs[2]
    assert run["argv"][:3] == ["run", "Get Weather!", "--input-path"]
    assert run["argv"][4:] == ["--output-path", "-", "--output-type", "public.plain-text"]
    assert os.path.basename(run["argv"][3]).startswith("kiv-shortcut-input-")
    assert (run["input"], run["input_mode"]) == ("Paris", "0o600")
    assert runs[3] == {"input_after": True}
    assert os.listdir(stand_ins / "tmp") == []


def test_ctrl_c_ends_a_shortcut_then_removes_its_input(stand_ins, monkeypatch):
    pid_file = stand_ins / "shortcuts.pid"
    play(stand_ins, monkeypatch, "shortcuts", delay_ms=60000, pid_file=str(pid_file))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def fire():
        deadline = time.monotonic() + 60
        while not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    try:
        threading.Thread(target=fire, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            kiv_runtime.run_shortcut('{"name_or_id":"Slow","input":"secret"}')
    finally:
        signal.signal(signal.SIGINT, previous)
    # Killed and reaped before the function returned, and its input gone after it.
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)
    assert os.listdir(stand_ins / "tmp") == []
    assert [entry for entry in log(stand_ins, "shortcuts") if "input_after" in entry] == []


def test_natural_language_functions():
    assert kiv_runtime.nlp_tokenize("") == '{"backend":"apple","tokens":[]}'
    assert kiv_runtime.nlp_extract_entities("") == '{"backend":"apple","entities":[]}'
    with pytest.raises(RuntimeError, match=r"^nlp: invalid input: empty text$"):
        kiv_runtime.nlp_identify_language("")
    if os.uname().sysname != "Darwin":
        for fn in (kiv_runtime.nlp_tokenize, kiv_runtime.nlp_identify_language, kiv_runtime.nlp_extract_entities):
            with pytest.raises(RuntimeError, match=r"^nlp: unsupported on this platform$"):
                fn("Ada Lovelace lived in London.")
    with pytest.raises(TypeError):
        kiv_runtime.nlp_tokenize(b"bytes")


def test_a2ui_validate_payload():
    assert kiv_runtime.a2ui_validate_payload("null") == "null"
    limit = 524288
    at_limit = json.dumps("x" * (limit - 2))
    assert kiv_runtime.a2ui_validate_payload(at_limit) == "null"
    # Layout does not count: the same value spread over lines with indentation.
    spread = json.dumps({"k": "x" * (limit - 8)}, indent=4)
    assert len(spread) > limit
    assert kiv_runtime.a2ui_validate_payload(spread) == "null"
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.a2ui_validate_payload(json.dumps("x" * (limit - 1)))
    assert str(raised.value) == "A2UI limit exceeded: payload is 524289 bytes; max is 524288"
    with pytest.raises(RuntimeError, match=r"^invalid JSON payload: "):
        kiv_runtime.a2ui_validate_payload('{"type":')
    with pytest.raises(TypeError):
        kiv_runtime.a2ui_validate_payload(None)
