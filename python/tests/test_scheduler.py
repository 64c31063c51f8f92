"""The task scheduler's functions: task records, runs and their loop, durable schedules on the
crontab and launchctl stand-ins (conftest points both settings at them), graph analysis."""
import json
import os
import plistlib
import signal
import subprocess
import threading
import time

import pytest

import kiv_runtime

PREFIX = "dev.kiv.desktop.task."
OTHERS = "MAILTO=me\n# my own job\n*/5 * * * * /usr/bin/backup # not ours\n"


def agent(spec_json, prompt):
    spec = json.loads(spec_json)
    return json.dumps({"name": spec["name"], "answer": "did " + prompt, "turns": 1, "tool_calls": 0, "duration_ms": 1.0})


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("KIV_CRONTAB_STAND_IN_MODE", "KIV_LAUNCHCTL_STAND_IN_MODE", "KIV_CRONTAB_STAND_IN_FILE",
                 "KIV_LAUNCHCTL_STAND_IN_FILE", "KIV_OS_SCHEDULE_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


@pytest.fixture(params=["crontab", "launchd"])
def backend(request, home, monkeypatch):
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", request.param)
    return request.param


def sigint_after(seconds, once=None, sent=None):
    """SIGINT to this process `seconds` from now; with `once`, `seconds` after that file appears
    (a started child writes it), so that a slow machine cannot interrupt before the child runs.
    The time of the signal goes into `sent["at"]` when given."""
    def fire():
        if once is not None:
            deadline = time.monotonic() + 60
            while not once.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
        time.sleep(seconds)
        if sent is not None:
            sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=fire, daemon=True)
    thread.start()
    return thread


def test_create_task_defaults_and_triggers(home):
    task = json.loads(kiv_runtime.create_task("n", "p"))
    assert len(task["id"]) == 10 and task["id"][8] == "-"
    assert (task["trigger"], task["max_turns"], task["status"], task["enabled"]) == ("manual", 10, "pending", True)
    assert "command" not in task and task["last_run_at"] is None
    assert json.loads(kiv_runtime.create_task("n", "p", schedule="1h"))["schedule"] == ""
    weird = json.loads(kiv_runtime.create_task("n", "p", trigger="weekly"))
    assert (weird["trigger"], weird["schedule"]) == ("manual", "")
    cron = json.loads(kiv_runtime.create_task("n", "p", trigger="cron", schedule="0 * * * *", system_prompt="s"))
    assert (cron["trigger"], cron["schedule"], cron["system_prompt"]) == ("cron", "0 * * * *", "s")
    assert not (home / ".kiv").exists()


def test_run_errors_come_in_order():
    with pytest.raises(ValueError, match="invalid task JSON"):
        kiv_runtime.run_task("{}")  # before the missing runner
    with pytest.raises(OverflowError):
        kiv_runtime.run_task_loop(kiv_runtime.create_task("n", "p"), agent, -1)
    with pytest.raises(RuntimeError, match="invalid interval schedule"):
        kiv_runtime.run_task_loop(kiv_runtime.create_task("n", "p", "interval", "-5m"), agent)
    with pytest.raises(RuntimeError, match="invalid cron schedule"):
        kiv_runtime.create_task("n", "p", "cron", "0 9 * *")


def test_run_task_and_a_two_turn_interval_loop():
    execution = json.loads(kiv_runtime.run_task(kiv_runtime.create_task("n", "go"), agent))
    assert (execution["status"], execution["answer"]) == ("completed", "did go")
    task = kiv_runtime.create_task("n", "tick", "interval", "1s")
    assert json.loads(kiv_runtime.run_task_loop(task, agent, 0)) == []
    started = time.monotonic()
    runs = json.loads(kiv_runtime.run_task_loop(task, agent, 2))
    elapsed = time.monotonic() - started
    assert [r["status"] for r in runs] == ["completed", "completed"]
    assert runs[0]["execution_id"] != runs[1]["execution_id"]
    assert elapsed >= 0.9, elapsed
    assert len(json.loads(kiv_runtime.run_task_loop(kiv_runtime.create_task("n", "p", "once"), agent, 0))) == 1


def test_file_watch_runs_after_a_change(tmp_path):
    watched = tmp_path / "watched.txt"
    watched.write_text("one")
    task = json.loads(kiv_runtime.create_task("n", "look", "file_watch"))
    task["watch_path"] = str(watched)

    def change():
        time.sleep(0.5)
        watched.write_text("two")

    thread = threading.Thread(target=change)
    thread.start()
    runs = json.loads(kiv_runtime.run_task_loop(json.dumps(task), agent, 1))
    thread.join()
    assert len(runs) == 1
    assert runs[0]["execution_id"].startswith(task["id"] + ":file:")
    assert runs[0]["execution_id"] != task["id"] + ":file:0"


def test_file_watch_refuses_a_fifo_a_device_and_no_path(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    task = json.loads(kiv_runtime.create_task("n", "look", "file_watch"))
    cannot = 'cannot watch "%s": it is %s; only a regular file or a directory can be watched'
    for path, error in ((fifo, cannot % (fifo, "a named pipe (FIFO)")),
                        ("/dev/zero", cannot % ("/dev/zero", "a character device")),
                        ("", "a file_watch task needs a watch_path: it is empty, so no file would ever be watched")):
        task["watch_path"] = str(path)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            kiv_runtime.run_task_loop(json.dumps(task), agent, 1)
        assert str(info.value) == error
        assert time.monotonic() - started < 5
    del task["watch_path"]
    with pytest.raises(ValueError, match="^invalid task JSON: missing field `watch_path`"):
        kiv_runtime.run_task_loop(json.dumps(task), agent, 1)


def test_ctrl_c_in_a_file_watch(default_sigint_handler, tmp_path):
    watched = tmp_path / "watched.txt"
    watched.write_text("one")
    task = json.loads(kiv_runtime.create_task("n", "look", "file_watch"))
    task["watch_path"] = str(watched)
    sigint_after(0.5)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.run_task_loop(json.dumps(task), agent)
    assert time.monotonic() - started < 5


def test_ctrl_c_in_a_cron_wait(default_sigint_handler):
    # A yearly schedule: the loop waits for months unless stopped.
    task = kiv_runtime.create_task("n", "p", "cron", "0 0 1 1 *")
    sigint_after(0.5)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.run_task_loop(task, agent)
    assert time.monotonic() - started < 5


def test_analyze_schedule():
    with pytest.raises(ValueError, match="invalid graph JSON"):
        kiv_runtime.analyze_schedule("nope")
    out = json.loads(kiv_runtime.analyze_schedule(json.dumps({"units": [{"id": "b"}, {"id": "a"}]})))
    assert out["levels"] == [["a", "b"]] and out["max_parallelism"] == 2 and out["serial"] is False


def test_dream_task_once(home):
    assert kiv_runtime.ensure_dream_task() is True
    assert kiv_runtime.ensure_dream_task() is False
    stored = [json.loads(p.read_text()) for p in (home / ".kiv" / "tasks").iterdir()]
    assert [(t["name"], t["schedule"]) for t in stored] == [("kiv-dream", "1h")]
    assert oct((home / ".kiv" / "tasks" / (stored[0]["id"] + ".json")).stat().st_mode & 0o777) == "0o600"


def installed_entries(home, backend):
    """What the stand-in of `backend` holds: crontab lines, or the loaded property lists."""
    if backend == "crontab":
        path = home / ".kiv-test-crontab"
        return path.read_text() if path.exists() else ""
    path = home / ".kiv-test-launchctl.json"
    return sorted(os.path.basename(p) for p in json.loads(path.read_text())) if path.exists() else []


def test_os_schedules_install_replace_list_uninstall_reconcile(backend, home):
    if backend == "crontab":
        (home / ".kiv-test-crontab").write_text(OTHERS)
    a = kiv_runtime.create_task("a", "p", "interval", "5m")
    b = kiv_runtime.create_task("b", "p", "cron", "0 9 * * 1")
    a_id, b_id = json.loads(a)["id"], json.loads(b)["id"]
    first = json.loads(kiv_runtime.install_os_schedule(a, "/usr/bin/kiv", '["run", "a b"]'))
    assert (first["label"], first["backend"]) == (PREFIX + a_id, backend)
    again = json.loads(kiv_runtime.install_os_schedule(a, "/usr/bin/kiv", '["run"]'))
    assert again["label"] == first["label"]
    kiv_runtime.install_os_schedule(b, "/usr/bin/kiv", "[]")
    assert json.loads(kiv_runtime.list_os_schedules()) == sorted([PREFIX + a_id, PREFIX + b_id])
    if backend == "crontab":
        assert installed_entries(home, backend) == OTHERS + (
            "*/5 * * * * /usr/bin/kiv run # %s%s\n0 9 * * 1 /usr/bin/kiv # %s%s\n" % (PREFIX, a_id, PREFIX, b_id))
    else:
        assert installed_entries(home, backend) == sorted([PREFIX + a_id + ".plist", PREFIX + b_id + ".plist"])

    assert json.loads(kiv_runtime.reconcile_os_schedules()) == {"removed": [], "kept": 2, "errors": []}
    (home / ".kiv" / "tasks" / (a_id + ".json")).unlink()
    assert json.loads(kiv_runtime.reconcile_os_schedules()) == {"removed": [PREFIX + a_id], "kept": 1, "errors": []}

    assert json.loads(kiv_runtime.uninstall_os_schedule(b_id)) == {"label": PREFIX + b_id, "removed": True}
    assert json.loads(kiv_runtime.uninstall_os_schedule(PREFIX + b_id)) == {"label": PREFIX + b_id, "removed": False}
    assert json.loads(kiv_runtime.list_os_schedules()) == []
    assert installed_entries(home, backend) == (OTHERS if backend == "crontab" else [])


def test_schedule_task_list_and_unschedule(backend, home):
    answer = json.loads(kiv_runtime.schedule_task(json.dumps(
        {"name": "n", "program": "/bin/echo", "args": ["hi"], "cadence": {"interval_secs": 300}})))
    assert (answer["backend"], answer["durable"], answer["task"]["trigger"]) == (backend, True, "interval")
    daemon = json.loads(kiv_runtime.schedule_task(json.dumps(
        {"name": "d", "program": "/bin/echo", "cadence": {"interval_secs": 60}, "durable": False})))
    rows = json.loads(kiv_runtime.list_scheduled_tasks())
    assert [(r["id"], r["backend"]) for r in rows] == [(answer["id"], "os"), (daemon["id"], "daemon")]
    assert json.loads(kiv_runtime.unschedule_task(PREFIX + answer["id"])) == {
        "deleted": True, "id": answer["id"], "os_removed": True}
    assert json.loads(kiv_runtime.unschedule_task("../x")) == {"deleted": False, "id": "../x", "os_removed": False}
    with pytest.raises(RuntimeError, match="cadence must specify interval_secs or cron"):
        kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "p", "cadence": {}}))
    assert len(list((home / ".kiv" / "tasks").iterdir())) == 1


def as_debian_cron_reads(command):
    """The command part of a crontab line as Debian's cron hands it to /bin/sh: "\\%" and "\\\\" give
    the character after the backslash, a backslash before anything else stays, and a bare "%" ends
    the command (None here: the line would have fed the rest to its standard input)."""
    out, i = "", 0
    while i < len(command):
        c = command[i]
        if c == "\\" and i + 1 < len(command):
            out += command[i + 1] if command[i + 1] in "%\\" else command[i:i + 2]
            i += 2
            continue
        if c == "%":
            return None
        out += c
        i += 1
    return out


def test_a_command_tasks_directory_and_environment_reach_its_schedule(backend, home):
    """The scheduled line runs the command in its working_dir with its env: a relative script is
    found, and values with "%" and backslashes arrive whole; a name no shell can assign is refused
    before anything is stored or installed."""
    work = home / "w 100%"
    work.mkdir()
    (work / "x.sh").write_text('pwd > seen\nprintf "%s|" "$PCT" "$BS" "[$EMPTY]" "$@" >> seen\n')
    env = {"PCT": "50%off", "BS": "a\\\\%b\\", "EMPTY": ""}
    answer = json.loads(kiv_runtime.schedule_task(json.dumps(
        {"name": "n", "program": "/bin/sh", "args": ["x.sh", "+%Y", "a\\\\b"], "cadence": {"cron": "0 3 * * *"},
         "working_dir": str(work), "env": env})))
    assert answer["task"]["command"]["working_dir"] == str(work) and answer["task"]["command"]["env"] == env
    if backend == "crontab":
        [line] = installed_entries(home, backend).splitlines()
        command = as_debian_cron_reads(line[len("0 3 * * * "):])
        subprocess.run(["env", "-i", f"HOME={home}", "PATH=/usr/bin:/bin", "/bin/sh", "-c", command], check=True,
                       cwd=home, timeout=60, stdin=subprocess.DEVNULL)
        assert (work / "seen").read_text() == f"{work}\n50%off|a\\\\%b\\|[]|+%Y|a\\\\b|"
    else:
        with open(home / "Library" / "LaunchAgents" / (PREFIX + answer["id"] + ".plist"), "rb") as f:
            job = plistlib.load(f)
        assert (job["WorkingDirectory"], job["EnvironmentVariables"]) == (str(work), env)

    before = installed_entries(home, backend)
    for name in ("A-B", "1A", ""):
        with pytest.raises(RuntimeError) as raised:
            kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "/bin/true", "cadence": {"cron": "0 3 * * *"},
                                                  "env": {name: "x"}}))
        assert str(raised.value) == (f'invalid command value: env name "{name}" is not a variable name (letters, '
                                     "digits and '_', not starting with a digit)")
    assert installed_entries(home, backend) == before
    assert [p.name for p in (home / ".kiv" / "tasks").iterdir()] == [answer["id"] + ".json"]


def test_a_failing_install_leaves_no_scheduled_task(backend, home, monkeypatch):
    monkeypatch.setenv("KIV_CRONTAB_STAND_IN_MODE", "fail")
    monkeypatch.setenv("KIV_LAUNCHCTL_STAND_IN_MODE", "fail-load")
    with pytest.raises(RuntimeError, match="failed: "):
        kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "p", "cadence": {"interval_secs": 60}}))
    assert list((home / ".kiv" / "tasks").iterdir()) == []


def test_a_missing_crontab_or_a_bad_cron_text_is_named(home, monkeypatch):
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "crontab")
    missing = str(home / "no-crontab")
    monkeypatch.setenv("KIV_CRONTAB_BIN", missing)
    with pytest.raises(RuntimeError) as raised:
        kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "p", "cadence": {"interval_secs": 60}}))
    assert str(raised.value) == f'program `crontab` not found: KIV_CRONTAB_BIN is "{missing}", which does not exist'
    for cron, message in [("61 * * * *", 'cron field "61" out of range [0,59]'),
                          ("*/0 * * * *", 'cron step must be positive: "*/0"'),
                          ("5-1 * * * *", 'cron field "5-1" out of range [0,59]'),
                          ("0 0 * * 8", 'cron field "8" out of range [0,6]')]:
        with pytest.raises(RuntimeError) as raised:
            kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "p", "cadence": {"cron": cron},
                                                  "durable": True}))
        assert str(raised.value) == "schedule not expressible: " + message
    assert not (home / ".kiv" / "tasks").exists() or list((home / ".kiv" / "tasks").iterdir()) == []


def test_render_os_schedule_all_forms(home):
    task = kiv_runtime.create_task("n", "p", "interval", "90s")
    out = json.loads(kiv_runtime.render_os_schedule(task, "/usr/bin/kiv", '["run"]'))
    assert out["label"] == PREFIX + json.loads(task)["id"]
    assert out["launchd_error"] is None and "<integer>90</integer>" in out["launchd_plist"]
    assert out["crontab_line"] is None and "whole minutes; 90s" in out["crontab_error"]
    assert out["schtasks_xml"] is None and "whole minutes; 90s" in out["schtasks_error"]
    with pytest.raises(RuntimeError, match="invalid args JSON"):
        kiv_runtime.render_os_schedule(task, "/x", "{}")
    with pytest.raises(RuntimeError, match="trigger Manual is not OS-schedulable"):
        kiv_runtime.render_os_schedule(kiv_runtime.create_task("n", "p"), "/x", "[]")


def test_ctrl_c_while_crontab_hangs_kills_it(home, monkeypatch, default_sigint_handler):
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "crontab")
    monkeypatch.setenv("KIV_CRONTAB_STAND_IN_MODE", "hang")
    pid_file = home / ".kiv-test-crontab.pid"
    sent = {}
    sigint_after(0.3, once=pid_file, sent=sent)
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.list_os_schedules()
    assert time.monotonic() - sent["at"] < 5
    pid = int(pid_file.read_text())
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the crontab stand-in still runs")
    # Stopped while installing: the scheduled task goes too.
    pid_file.unlink()
    sigint_after(0.3, once=pid_file)
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.schedule_task(json.dumps({"name": "n", "program": "p", "cadence": {"interval_secs": 60}}))
    assert list((home / ".kiv" / "tasks").iterdir()) == []


def test_no_backend(home, monkeypatch):
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "none")
    with pytest.raises(RuntimeError, match="no OS scheduling backend for this platform"):
        kiv_runtime.list_os_schedules()
    assert json.loads(kiv_runtime.reconcile_os_schedules()) == {"removed": [], "kept": 0, "errors": []}
