"""The main job (python/examples/release_triage.py) run once as a user runs it, with the real
browser and text recognition, its gate answered from the command line."""
import getpass
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
JOB = REPO / "python" / "examples" / "release_triage.py"


@pytest.mark.parametrize("flag, status", [("--approve", "shipped")])
def test_release_triage_runs_every_phase(tmp_path, flag, status):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(tmp_path), TMPDIR=str(tmp))
    if env.get("LD_PRELOAD"):
        # The sanitizer runtime preloaded into this interpreter must not reach the browser.
        env["KIV_CHROMIUM_BIN"] = str(REPO / "testing" / "stand-ins" / "chromium-unpreloaded")
    checkpoint = tmp_path / "paused.json"
    done = subprocess.run([sys.executable, str(JOB), flag, "--checkpoint", str(checkpoint)], env=env,
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    for phase in ("read the tracker", "read the release note", "verify and simulate", "rank the plans",
                  "execute the plan", "workflow to the gate", "resume from the file", "nightly schedule"):
        assert f"\n{phase:<22}" in out, (phase, out)
    assert "FAILED" not in out
    assert "issues KIV-101, KIV-102, KIV-103, KIV-104, KIV-105" in out
    assert "Blocker: KIV-102 crash on resume" in out
    assert "careless plan refused: tool 'close_issue' is not registered" in out
    assert "(1 retried after HTTP 503)" in out
    assert "classify: 2 blocker(s) of 5: KIV-102, KIV-104; vote: hold" in out
    assert f"release_status {status}" in out
    assert "0 2 * * * " in out
    assert "```mermaid\ngraph LR\n" in out and "class override succeeded" in out
    assert checkpoint.exists()


@pytest.fixture
def job():
    """The main job's module, imported as a library (nothing runs on import)."""
    spec = importlib.util.spec_from_file_location("release_triage", JOB)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("step, refused", [
    ({"op": "wait", "status": "ok", "error": None, "data": {"condition": "a11y_contains_text:5 issues loaded",
                                                            "success": False}},
     "browser wait timed out: a11y_contains_text:5 issues loaded"),
    ({"op": "click", "status": "error", "error": "element not found: el_9", "data": None},
     "browser step click failed: element not found: el_9"),
    ({"op": "wait", "status": "ok", "error": None, "data": {"condition": "page_loaded", "success": True}}, None),
])
def test_the_browser_step_check_refuses_a_wait_that_timed_out(job, step, refused):
    result = {"steps": [{"op": "navigate", "status": "ok", "error": None, "data": {"url": "http://x/"}}, step]}
    if refused is None:
        job.check_steps(result)
    else:
        with pytest.raises(RuntimeError, match=re.escape(refused)):
            job.check_steps(result)


def test_the_installed_schedule_is_the_line_shown_and_replaced(job, tmp_path, monkeypatch, capsys):
    """Installing twice leaves the job's one line beside the user's own; --remove-schedule takes
    it out with its stored task, and nothing else."""
    table = tmp_path / "crontab"
    own = "*/5 * * * * /usr/bin/backup\n"
    table.write_text(own)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_CRONTAB_STAND_IN_FILE", str(table))
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "crontab")
    phases = job.Phases()
    shown = job.nightly(phases, install=True)
    assert job.nightly(phases, install=True) == shown
    assert phases.failed() == [], phases.rows
    assert shown.startswith("0 2 * * * ") and f"{JOB} --hold # " in shown
    assert shown.endswith(" # dev.kiv.desktop.task." + job.NIGHTLY_TASK_ID)
    assert table.read_text().splitlines() == own.splitlines() + [shown]
    tasks = tmp_path / ".kiv" / "tasks"
    assert sorted(p.name for p in tasks.iterdir()) == [job.NIGHTLY_TASK_ID + ".json"]

    capsys.readouterr()
    assert job.main(["--remove-schedule"]) == 0
    assert capsys.readouterr().out == f"removed the nightly schedule ({job.NIGHTLY_TASK_ID})\n"
    assert table.read_text() == own
    assert list(tasks.iterdir()) == []
    assert job.main(["--remove-schedule"]) == 0
    assert capsys.readouterr().out == f"no nightly schedule was installed ({job.NIGHTLY_TASK_ID})\n"


@pytest.fixture
def crontab(tmp_path, monkeypatch):
    """The crontab stand-in's table, in a home of its own, with the user's own line in it."""
    table = tmp_path / "crontab"
    table.write_text("*/5 * * * * /usr/bin/backup\n")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_CRONTAB_STAND_IN_FILE", str(table))
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "crontab")
    monkeypatch.delenv("KIV_CRONTAB_STAND_IN_MODE", raising=False)
    return table


def install_as_earlier_versions_did():
    """The nightly lines of earlier versions, each under a new task (a random id), as they installed
    them; answers their labels."""
    import kiv_runtime
    labels = []
    for program, args in ((sys.executable, [str(JOB)]), ("/usr/bin/env", ["PYTHONPATH=/opt/kiv", sys.executable,
                                                                          str(JOB), "--hold"])):
        task = kiv_runtime.create_task("release-triage", "re-run the release triage", "cron", "0 2 * * *")
        labels.append(json.loads(kiv_runtime.install_os_schedule(task, program, json.dumps(args)))["label"])
    return labels


def users_tasks(tasks):
    """The user's own tasks: one made by install_os_schedule that runs another file, and one made by
    schedule_task that runs this job with flags of its own. Answers the task folder's files with
    their bytes."""
    import kiv_runtime
    other = kiv_runtime.create_task("other", "p", "cron", "0 4 * * *")
    kiv_runtime.install_os_schedule(other, sys.executable, json.dumps([str(JOB.parent / "order_plan.py")]))
    kiv_runtime.schedule_task(json.dumps({"name": "my weekly approve", "program": sys.executable,
                                          "args": [str(JOB), "--approve"], "cadence": {"cron": "0 6 * * 1"}}))
    return stored(tasks)


def stored(tasks):
    return {p.name: p.read_bytes() for p in tasks.iterdir()}


def test_the_main_job_takes_out_the_lines_of_its_earlier_versions(job, crontab, tmp_path, capsys):
    """An earlier version's nightly lines (their own random labels, the job's task) go when the
    job installs its line and when it removes it, with their stored tasks; the user's line and
    the user's tasks stay byte for byte, one that runs the job's file too."""
    tasks = tmp_path / ".kiv" / "tasks"
    kept_tasks = users_tasks(tasks)
    kept = crontab.read_bytes()

    earlier = install_as_earlier_versions_did()
    phases = job.Phases()
    shown = job.nightly(phases, install=True)
    assert phases.failed() == [], phases.rows
    assert phases.rows[0]["detail"].endswith(f"; removed 2 earlier nightly line(s): {', '.join(earlier)}")
    assert crontab.read_bytes() == kept + shown.encode() + b"\n"
    assert stored(tasks) == {**kept_tasks, job.NIGHTLY_TASK_ID + ".json": (tasks / (job.NIGHTLY_TASK_ID + ".json"))
                             .read_bytes()}

    earlier = install_as_earlier_versions_did()
    capsys.readouterr()
    assert job.main(["--remove-schedule"]) == 0
    assert capsys.readouterr().out == f"removed the nightly schedule ({job.NIGHTLY_TASK_ID})\n" + "".join(
        f"removed an earlier version's nightly line ({label})\n" for label in earlier)
    assert crontab.read_bytes() == kept
    assert stored(tasks) == kept_tasks


def test_a_line_of_the_job_without_a_stored_task_is_left_and_named(job, crontab, tmp_path, capsys):
    """A scheduler line that runs the job's file but whose stored task is gone (missing, or not a
    task record) cannot be told to be the job's: installing and removing leave it and name it."""
    import kiv_runtime
    tasks = tmp_path / ".kiv" / "tasks"
    missing, unreadable = install_as_earlier_versions_did()
    (tasks / (missing[len(job.LABEL_PREFIX):] + ".json")).unlink()
    (tasks / (unreadable[len(job.LABEL_PREFIX):] + ".json")).write_text("{")
    kept = crontab.read_bytes()
    notes = [f"left {label}: it runs this job, but it has no stored task to tell whether the job installed it "
             f"(kiv_runtime.unschedule_task({label!r}) takes it out)" for label in (missing, unreadable)]

    phases = job.Phases()
    shown = job.nightly(phases, install=True)
    assert phases.failed() == [], phases.rows
    assert phases.rows[0]["detail"].endswith("".join("; " + note for note in notes))
    assert crontab.read_bytes() == kept + shown.encode() + b"\n"

    capsys.readouterr()
    assert job.main(["--remove-schedule"]) == 0
    assert capsys.readouterr().out == f"removed the nightly schedule ({job.NIGHTLY_TASK_ID})\n" + "".join(
        note + "\n" for note in notes)
    assert crontab.read_bytes() == kept
    # The note's call does take it out.
    json.loads(kiv_runtime.unschedule_task(missing))
    assert missing not in json.loads(kiv_runtime.list_os_schedules())


@pytest.mark.parametrize("setting, message", [
    ("missing", 'program `crontab` not found: KIV_CRONTAB_BIN is "{missing}", which does not exist'),
    ("fail-write", "crontab failed: write refused"),
])
def test_a_schedule_that_cannot_be_changed_is_said_and_nothing_is_stored(job, crontab, tmp_path, monkeypatch, capsys,
                                                                         setting, message):
    missing = tmp_path / "no-crontab"
    if setting == "missing":
        monkeypatch.setenv("KIV_CRONTAB_BIN", str(missing))
    else:
        monkeypatch.setenv("KIV_CRONTAB_STAND_IN_MODE", setting)
    message = message.format(missing=missing)
    phases = job.Phases()
    job.nightly(phases, install=True)
    assert [(r["phase"], r["detail"]) for r in phases.failed()] == [("nightly schedule", "RuntimeError: " + message)]
    tasks = tmp_path / ".kiv" / "tasks"
    assert not tasks.exists() or list(tasks.iterdir()) == []
    assert crontab.read_text() == "*/5 * * * * /usr/bin/backup\n"
    if setting == "missing":
        capsys.readouterr()
        assert job.main(["--remove-schedule"]) == 1
        assert capsys.readouterr() == ("", f"could not remove the nightly schedule: {message}\n")


def test_the_installed_line_runs_as_cron_runs_it(job, tmp_path, monkeypatch):
    """The installed line's command, run by /bin/sh in cron's bare environment (`env -i`, HOME and
    PATH=/usr/bin:/bin), with no PYTHONPATH and no terminal: the job finds the module, holds at the
    gate, and says that its temporary checkpoint is gone."""
    table = tmp_path / "crontab"
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("KIV_CRONTAB_STAND_IN_FILE", str(table))
    monkeypatch.setenv("KIV_OS_SCHEDULE_BACKEND", "crontab")
    phases = job.Phases()
    job.nightly(phases, install=True)
    assert phases.failed() == [], phases.rows
    [line] = table.read_text().splitlines()
    when, command = line[:len("0 2 * * * ")], line[len("0 2 * * * "):].rsplit(" # ", 1)[0]
    assert when == "0 2 * * * "
    cron = [f"HOME={tmp_path}", "PATH=/usr/bin:/bin", "SHELL=/bin/sh", f"LOGNAME={getpass.getuser()}"]
    if os.environ.get("LD_PRELOAD"):
        # A sanitizer tree's module loads only with its runtime, which must not reach the browser.
        cron += [f"{name}={os.environ[name]}" for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
                 if name in os.environ]
        cron.append(f"KIV_CHROMIUM_BIN={REPO / 'testing' / 'stand-ins' / 'chromium-unpreloaded'}")
    done = subprocess.run(["env", "-i", *cron, "/bin/sh", "-c", command], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, command + "\n" + done.stdout + done.stderr
    assert "FAILED" not in done.stdout
    assert "release_status held" in done.stdout
    checkpoint = re.search(r"; checkpoint (\S+) \(a temporary file, removed when the job ends; "
                           r"--checkpoint FILE keeps it\)", done.stdout)
    assert checkpoint, done.stdout
    assert not os.path.exists(checkpoint.group(1))
