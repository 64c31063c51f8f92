"""Release triage, end to end on this machine.

A small issue tracker is served on 127.0.0.1. The job reads it in Chromium with a browse script,
reads the release note image with text recognition, fetches every issue through a plan of Python
tools (verified, simulated and ranked against a careless plan first; one fetch fails once and is
retried), triages the issues in a workflow of Python agents (a map-reduce, a vote and an approval
gate whose checkpoint is written to a file and resumed from it), and renders the nightly re-run as
a crontab line.

    python3 release_triage.py [--approve | --hold] [--checkpoint FILE] [--install-schedule]
    python3 release_triage.py --remove-schedule

The nightly line is the job's own task, release-triage-nightly: installing it again replaces it,
and --remove-schedule takes it out (kiv_runtime.unschedule_task("release-triage-nightly") does
the same). Both also take out a line that an earlier version of the job installed under a task id
of its own, told by its stored task (the job's name and prompt). Every other line stays as it is,
even a task of the user's that runs this file; a line that runs this file but has no stored task
to tell whose it is stays, and is named.

No network beyond 127.0.0.1, no model weights: the agents are Python functions.
"""
import argparse
import contextlib
import http.server
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import kiv_runtime

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE_NOTE = os.path.join(HERE, "data", "release-note.png")

# --- the tracker -----------------------------------------------------------------------------

ISSUES = {
    "KIV-101": {"title": "Settings page loads slowly", "body": "Takes two seconds on a cold cache."},
    "KIV-102": {"title": "Crash on resume", "body": "The app crashes when resumed after sleep."},
    "KIV-103": {"title": "Typo in the welcome text", "body": "'Recieve' should read 'Receive'."},
    "KIV-104": {"title": "Export loses the last row", "body": "Data loss: the CSV export drops a row."},
    "KIV-105": {"title": "Dark mode contrast", "body": "Grey on grey in the sidebar."},
}

TRACKER_PAGE = """<!doctype html><html><head><title>Release 2.4 tracker</title></head><body>
<h1>Release 2.4</h1>
<button onclick="load()">Load open issues</button>
<ul id="list"></ul><p id="status">not loaded</p>
<script>
async function load() {
  const ids = await (await fetch('/api/issues')).json();
  const list = document.getElementById('list');
  for (const id of ids) {
    const issue = await (await fetch('/api/issues/' + id)).json();
    const li = document.createElement('li');
    li.textContent = id + ' ' + issue.title;
    list.appendChild(li);
  }
  document.getElementById('status').textContent = ids.length + ' issues loaded';
}
</script></body></html>"""


class Tracker:
    """The issue tracker on 127.0.0.1, port 0. One issue answers 503 once, as a busy service does."""

    def __init__(self):
        self.flaky = {"KIV-104"}
        self.requests = 0
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                tracker.requests += 1
                if self.path == "/":
                    return self.answer(200, TRACKER_PAGE, "text/html; charset=utf-8")
                if self.path == "/api/issues":
                    return self.answer(200, json.dumps(sorted(ISSUES)))
                match = re.fullmatch(r"/api/issues/([A-Z]+-\d+)", self.path)
                if not match or match.group(1) not in ISSUES:
                    return self.answer(404, json.dumps({"error": "no such issue"}))
                issue_id = match.group(1)
                if self.headers.get("X-Client") == "triage" and issue_id in tracker.flaky:
                    tracker.flaky.discard(issue_id)
                    return self.answer(503, json.dumps({"error": "busy, try again"}))
                return self.answer(200, json.dumps({"id": issue_id, **ISSUES[issue_id]}))

            def answer(self, status, body, content_type="application/json"):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# --- phases ----------------------------------------------------------------------------------

class Phases:
    """Each phase's time and outcome, printed as a table at the end."""

    def __init__(self):
        self.rows = []

    @contextlib.contextmanager
    def run(self, name):
        print(f"... {name}", flush=True)
        row = {"phase": name, "outcome": "ok", "detail": ""}
        start = time.monotonic()
        try:
            yield row
        except Exception as error:  # a phase that fails is shown, and the job goes on where it can
            row["outcome"] = "FAILED"
            row["detail"] = f"{type(error).__name__}: {error}"
        finally:
            row["seconds"] = time.monotonic() - start
            self.rows.append(row)

    def failed(self):
        return [r for r in self.rows if r["outcome"] == "FAILED"]

    def print(self):
        print()
        print(f"{'phase':<22} {'seconds':>8}  {'outcome':<8} detail")
        print("-" * 100)
        for r in self.rows:
            print(f"{r['phase']:<22} {r['seconds']:>8.2f}  {r['outcome']:<8} {r['detail']}")


# --- 1. the tracker in the browser -----------------------------------------------------------

def read_tracker(runtime, tracker):
    script = {"operations": [
        {"op": "navigate", "url": tracker.base + "/"},
        {"op": "observe"},
        {"op": "click", "element_id": None},  # filled in from the first observation below
        {"op": "wait", "condition": "a11y_contains_text:%d issues loaded" % len(ISSUES), "timeout_ms": 15000},
        {"op": "observe"},
    ]}
    first = json.loads(runtime.browser_run(json.dumps({"operations": script["operations"][:2]})))
    check_steps(first)
    summary = first["steps"][1]["data"]["summary"]
    button = re.search(r'\[(el_\d+)\] button "Load open issues"', summary)
    if not button:
        raise RuntimeError("the tracker page shows no 'Load open issues' button:\n" + summary)
    script["operations"][2]["element_id"] = button.group(1)
    second = json.loads(runtime.browser_run(json.dumps({"operations": script["operations"][2:]})))
    check_steps(second)
    seen = second["steps"][-1]["data"]["summary"]
    ids = sorted(set(re.findall(r"KIV-\d+", seen)))
    return ids, first["steps"] + second["steps"]


def check_steps(result):
    for step in result["steps"]:
        if step["status"] != "ok":
            raise RuntimeError(f"browser step {step['op']} failed: {step['error']}")
        # A wait that runs out of time is not an error: its step is "ok" with success false.
        if step["op"] == "wait" and not step["data"]["success"]:
            raise RuntimeError(f"browser wait timed out: {step['data']['condition']}")


# --- 2. the release note ---------------------------------------------------------------------

def read_release_note():
    result = json.loads(kiv_runtime.vision_ocr(json.dumps({"image_path": RELEASE_NOTE, "languages": ["en-US"]})))
    if not result["available"]:
        raise RuntimeError("text recognition is not available here")
    lines = [o["text"] for o in sorted(result["observations"], key=lambda o: -o["y"])]
    named = sorted(set(re.findall(r"KIV-\d+", " ".join(lines))))
    return lines, named


# --- 3. the plan -----------------------------------------------------------------------------

def fetch_plan(tracker, ids, careful=True):
    actions = [{"id": "release", "type": "state_write", "parameters": {"key": "release", "value": "2.4"}}]
    for issue_id in ids:
        fetch = {"id": "fetch-" + issue_id, "type": "tool_call", "tool": "fetch_issue",
                 "parameters": {"url": f"{tracker.base}/api/issues/{issue_id}"},
                 "state_dependencies": ["release"]}
        if careful:
            fetch.update(failure_behavior="retry", max_retries=2)
        actions.append(fetch)
    if careful:
        actions.append({"id": "check-release", "type": "assertion",
                        "parameters": {"key": "release", "expected": "2.4"},
                        "state_dependencies": ["release"]})
    else:
        # The careless plan also closes the issues it read, with a tool nobody offered it.
        actions += [{"id": "close-" + i, "type": "tool_call", "tool": "close_issue",
                     "parameters": {"id": i}} for i in ids]
    return {"id": "fetch-careful" if careful else "fetch-careless", "source": "release-triage", "actions": actions}


def fetch_issue(params):
    request = urllib.request.Request(params["url"], headers={"X-Client": "triage"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as error:
        raise ConnectionError(f"{params['url']}: HTTP {error.code}") from None


TOOLS = {"fetch_issue": fetch_issue}
calls = {"fetch_issue": 0}


def tool_fn(name, params_json):
    calls[name] += 1
    return json.dumps(TOOLS[name](json.loads(params_json)))


def plan_and_fetch(phases, tracker, ids):
    careful, careless = fetch_plan(tracker, ids), fetch_plan(tracker, ids, careful=False)
    with phases.run("verify and simulate") as row:
        report = json.loads(kiv_runtime.verify(json.dumps(careful), tool_names=list(TOOLS)))
        refused = json.loads(kiv_runtime.verify(json.dumps(careless), tool_names=list(TOOLS)))
        simulated = json.loads(kiv_runtime.simulate(json.dumps(careful)))
        if not report["valid"]:
            raise RuntimeError("the plan failed verification: " + json.dumps(report["issues"]))
        first_issue = next((i["message"] for i in refused["issues"] if i["severity"] == "error"), "?")
        row["detail"] = (f"plan valid, levels {[len(level) for level in report['execution_levels']]}, "
                         f"simulated state {simulated}; careless plan refused: {first_issue}")
    with phases.run("rank the plans") as row:
        ranked = json.loads(kiv_runtime.rank_proposals(json.dumps([careless, careful]), tools=list(TOOLS)))
        best = ranked[0]
        if best["index"] != 1:
            raise RuntimeError("the careless plan ranked first: " + json.dumps(ranked))
        row["detail"] = (f"careful plan first (score {best['score']:.2f}); careless plan score "
                         f"{ranked[1]['score']:.2f} with {ranked[1]['error_count']} error(s)")
    issues = {}
    with phases.run("execute the plan") as row:
        result = json.loads(kiv_runtime.execute(json.dumps(careful), list(TOOLS), tool_fn))
        failed = [r for r in result["results"] if r["status"] != "succeeded"]
        if failed:
            raise RuntimeError("actions failed: " + ", ".join(f"{r['action_id']}: {r.get('error')}" for r in failed))
        for r in result["results"]:
            if r["action_id"].startswith("fetch-"):
                issues[r["output"]["id"]] = r["output"]
        row["detail"] = (f"{len(result['results'])} actions succeeded, {calls['fetch_issue']} tool calls "
                         f"for {len(issues)} issues ({result['cost']['retries']} retried after HTTP 503)")
    return issues


# --- 4. the triage workflow ------------------------------------------------------------------

BLOCKER_WORDS = ("crash", "data loss", "loses")


def agent_output(name, answer):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 0.0})


def make_agents(issues):
    """The triage team as one agent function: the agent's name says who answers."""
    verdicts = {}
    lock = threading.Lock()

    def agent_fn(spec_json, prompt):
        name = json.loads(spec_json)["name"]
        if name.startswith("triager"):  # the map step names its copies triager_0, triager_1, ...
            issue_id = prompt.rsplit(": ", 1)[-1].strip()
            issue = issues[issue_id]
            text = (issue["title"] + " " + issue["body"]).lower()
            verdict = "blocker" if any(word in text for word in BLOCKER_WORDS) else "minor"
            with lock:
                verdicts[issue_id] = verdict
            return agent_output(name, f"{issue_id}: {verdict}")
        if name == "summariser":
            found = re.findall(r"(KIV-\d+): (blocker|minor)", prompt)
            blockers = sorted(i for i, v in found if v == "blocker")
            return agent_output(name, f"{len(blockers)} blocker(s) of {len(found)}: {', '.join(blockers) or 'none'}")
        if name in ("qa", "pm", "eng"):
            with lock:
                blockers = [i for i, v in verdicts.items() if v == "blocker"]
            # The product manager would ship with one blocker; the others hold.
            limit = 1 if name == "pm" else 0
            return agent_output(name, "hold" if len(blockers) > limit else "ship")
        raise ValueError(f"no agent named {name!r}")

    return agent_fn


def spec(name, prompt):
    return {"name": name, "system_prompt": prompt, "tools": [], "max_turns": 1, "metadata": {}}


def triage_workflow(issue_ids):
    def stage(sid, step):
        return {"id": sid, "name": sid.replace("_", " "), "step": step}

    def when(key, op, value):
        return [{"key": key, "operator": op, "value": value}]

    return {
        "id": "release-2.4-triage", "name": "Release 2.4 triage", "start": "classify",
        "goal": "decide whether release 2.4 ships",
        "stages": [
            stage("classify", {"type": "pattern", "pattern": "map_reduce", "task": "classify each issue",
                               "agents": [spec("triager", "Label the issue blocker or minor."),
                                          spec("summariser", "Count the blockers.")],
                               "config": {"items": issue_ids, "max_concurrent": 4}}),
            stage("decide", {"type": "pattern", "pattern": "vote", "task": "ship or hold?",
                             "agents": [spec(n, "Vote ship or hold.") for n in ("qa", "pm", "eng")], "config": {}}),
            stage("override", {"type": "approval", "prompt": "The team votes to hold. Ship 2.4 anyway?",
                               "output_key": "override",
                               "fields": [{"name": "approved", "field_type": "boolean", "required": True},
                                          {"name": "reason", "label": "Why"}]}),
            stage("ship", {"type": "proposal", "proposal": {"id": "ship", "actions": [
                {"id": "mark", "type": "state_write", "parameters": {"key": "release_status", "value": "shipped"}}]}}),
            stage("hold", {"type": "proposal", "proposal": {"id": "hold", "actions": [
                {"id": "mark", "type": "state_write", "parameters": {"key": "release_status", "value": "held"}}]}}),
        ],
        "edges": [
            {"from": "classify", "to": "decide"},
            {"from": "decide", "to": "ship", "conditions": when("stage.decide.answer", "eq", "ship")},
            {"from": "decide", "to": "override", "conditions": when("stage.decide.answer", "eq", "hold")},
            {"from": "override", "to": "ship", "conditions": when("override.approved", "eq", True)},
            {"from": "override", "to": "hold", "conditions": when("override.approved", "neq", True)},
        ],
    }


def ask_approval(prompt, choice):
    if choice is not None:
        return choice
    if not sys.stdin.isatty():
        print("    (no terminal to ask: holding; pass --approve to ship)")
        return False
    answer = input(f"    {prompt} [y/N] ").strip().lower()
    return answer in ("y", "yes")


def mermaid(workflow, stages):
    status = {s["stage_id"]: s["status"] for s in stages}
    colours = {"succeeded": "#b7e1a1", "failed": "#f4a6a6", "skipped": "#dddddd", "compensated": "#f6d38b",
               "paused": "#9ecbf0", "not run": "#ffffff"}
    lines = ["graph LR"]
    for s in workflow["stages"]:
        lines.append(f'  {s["id"]}["{s["name"]}<br/>{status.get(s["id"], "not run")}"]')
    for e in workflow["edges"]:
        arrow = "-->"
        if e.get("conditions"):
            c = e["conditions"][0]
            arrow = f'-- "{"=" if c["operator"] == "eq" else "≠"} {json.dumps(c["value"]).strip(chr(34))}" -->'

        lines.append(f"  {e['from']} {arrow} {e['to']}")
    for state, colour in colours.items():
        lines.append(f"  classDef {state.replace(' ', '_')} fill:{colour},stroke:#555")
    for s in workflow["stages"]:
        lines.append(f"  class {s['id']} {status.get(s['id'], 'not run').replace(' ', '_')}")
    return "\n".join(lines)


def triage(phases, issues, checkpoint_path, choice, checkpoint_kept=True):
    kiv_runtime.register_agent_runner(make_agents(issues))
    workflow = triage_workflow(sorted(issues))
    result = None
    with phases.run("workflow to the gate") as row:
        problems = json.loads(kiv_runtime.verify_workflow(json.dumps(workflow)))
        if not problems["valid"]:
            raise RuntimeError("the workflow failed verification: " + json.dumps(problems["issues"]))
        result = json.loads(kiv_runtime.run_workflow(json.dumps(workflow)))
        answers = {s["stage_id"]: s["output"].get("final_answer") for s in result["stages"]}
        row["detail"] = f"status {result['status']}; classify: {answers.get('classify')}; vote: {answers.get('decide')}"
        if result["status"] == "paused":
            tmp = checkpoint_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(result["paused"], f)
            os.replace(tmp, checkpoint_path)
            row["detail"] += f"; checkpoint {checkpoint_path}"
            if not checkpoint_kept:
                row["detail"] += " (a temporary file, removed when the job ends; --checkpoint FILE keeps it)"
    if result is None or result["status"] != "paused":
        return workflow, result
    with phases.run("resume from the file") as row:
        with open(checkpoint_path, encoding="utf-8") as f:
            paused = f.read()
        approved = ask_approval(json.loads(paused)["prompt"], choice)
        answer = {"approved": approved, "reason": "approved on the command line" if approved else "blockers open"}
        resumed = json.loads(kiv_runtime.resume_workflow(paused, json.dumps(answer)))
        row["detail"] = (f"approved={approved}; status {resumed['status']}; "
                         f"release_status {resumed['final_state'].get('release_status')}")
        stages = result["stages"] + [s for s in resumed["stages"] if s["stage_id"] not in
                                     {x["stage_id"] for x in result["stages"]}]
        resumed["stages"] = stages
        result = resumed
    return workflow, result


# --- 5. the nightly re-run -------------------------------------------------------------------

def cron_command():
    """The program and arguments of the nightly line. cron runs it with a bare environment (HOME,
    PATH=/usr/bin:/bin, no PYTHONPATH): when this interpreter finds kiv_runtime only through its
    environment, the line hands the module's folder to it through env."""
    # cron gives the job no terminal to ask at the gate: the nightly run holds.
    job = [sys.executable, os.path.abspath(__file__), "--hold"]
    module = os.path.abspath(kiv_runtime.__file__)
    as_cron = {"HOME": os.path.expanduser("~"), "PATH": "/usr/bin:/bin", "SHELL": "/bin/sh"}
    found = subprocess.run([sys.executable, "-c", "import kiv_runtime; print(kiv_runtime.__file__)"], env=as_cron,
                           cwd="/", capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if found.returncode == 0 and os.path.realpath(found.stdout.strip()) == os.path.realpath(module):
        return job[0], job[1:]
    return "/usr/bin/env", ["PYTHONPATH=" + os.path.dirname(module)] + job


# The nightly task's id: its label names the job's crontab line, so that installing again
# replaces that line instead of adding another.
NIGHTLY_TASK_ID = "release-triage-nightly"
LABEL_PREFIX = "dev.kiv.desktop.task."
# The name and prompt of the task this job makes for its nightly line, in every version: an
# earlier version's line is told by its stored task, which has them and no command of its own.
TASK_NAME = "release-triage"
TASK_PROMPT = "re-run the release triage"


def stored_task(task_id):
    """The task record the module stored under `task_id` (~/.kiv/tasks/<id>.json), or None when
    there is none or it cannot be read as that task's record."""
    home = os.environ["HOME"] if "HOME" in os.environ else os.environ.get("USERPROFILE")
    if not home or task_id in ("", ".", "..") or "/" in task_id or "\\" in task_id:
        return None
    try:
        with open(os.path.join(home, ".kiv", "tasks", task_id + ".json"), encoding="utf-8") as f:
            task = json.load(f)
    except (OSError, ValueError):
        return None
    return task if isinstance(task, dict) and task.get("id") == task_id else None


def is_nightly_task(task):
    return task.get("name") == TASK_NAME and task.get("prompt") == TASK_PROMPT and task.get("command") is None


def earlier_nightly_labels(installed):
    """The scheduler's other crontab lines that concern this job, as two lists of labels, in the
    table's order: the lines an earlier version of the job installed under a task of its own (a
    random id), told by their stored task (the job's name and prompt, no command), and the lines
    that run this file but have no stored task to tell whose they are, which are left as they are.
    A line whose stored task is another one, a user's task that runs this file among them, is
    neither. `installed` is the labels the module lists; the table is read with the crontab
    program that the module uses (KIV_CRONTAB_BIN, else PATH); without one there is no such line."""
    crontab = os.environ.get("KIV_CRONTAB_BIN") or shutil.which("crontab")
    if not crontab:
        return [], []
    try:
        listed = subprocess.run([crontab, "-l"], capture_output=True, text=True, errors="replace",
                                stdin=subprocess.DEVNULL)
    except OSError:
        return [], []
    if listed.returncode != 0:
        return [], []
    me = os.path.realpath(__file__)
    earlier, untold = [], []
    for line in listed.stdout.splitlines():
        command, mark, label = line.rpartition(" # ")
        label = label.replace("\\%", "%")
        if not mark or label == LABEL_PREFIX + NIGHTLY_TASK_ID or label not in installed:
            continue
        task = stored_task(label[len(LABEL_PREFIX):])
        if task is not None:
            if is_nightly_task(task):
                earlier.append(label)
            continue
        fields = command.split(None, 5)
        if len(fields) < 6:
            continue
        try:
            words = shlex.split(fields[5].replace("\\%", "%"))
        except ValueError:
            continue
        if any(os.path.isabs(word) and os.path.realpath(word) == me for word in words):
            untold.append(label)
    return earlier, untold


def untold_note(label):
    return (f"left {label}: it runs this job, but it has no stored task to tell whether the job installed it "
            f"(kiv_runtime.unschedule_task({label!r}) takes it out)")


def nightly(phases, install):
    with phases.run("nightly schedule") as row:
        task = json.loads(kiv_runtime.create_task(TASK_NAME, TASK_PROMPT, "cron", "0 2 * * *"))
        task["id"] = NIGHTLY_TASK_ID
        task = json.dumps(task)
        program, args = cron_command()
        args = json.dumps(args)
        rendered = json.loads(kiv_runtime.render_os_schedule(task, program, args))
        if rendered["crontab_line"] is None:
            raise RuntimeError(rendered["crontab_error"])
        row["detail"] = rendered["crontab_line"]
        if install:
            # Read first: without a crontab program this fails before the task is stored.
            installed = json.loads(kiv_runtime.list_os_schedules())
            try:
                outcome = json.loads(kiv_runtime.install_os_schedule(task, program, args))
            except RuntimeError:
                if LABEL_PREFIX + NIGHTLY_TASK_ID not in installed:
                    with contextlib.suppress(RuntimeError):
                        kiv_runtime.unschedule_task(NIGHTLY_TASK_ID)  # the task stored for a line not installed
                raise
            row["detail"] += f"  (installed: {outcome})"
            earlier, untold = earlier_nightly_labels(installed)
            for label in earlier:
                kiv_runtime.unschedule_task(label)
            if earlier:
                row["detail"] += f"; removed {len(earlier)} earlier nightly line(s): {', '.join(earlier)}"
            for label in untold:
                row["detail"] += "; " + untold_note(label)
        return rendered["crontab_line"]


def remove_nightly():
    """Takes the nightly line out of the OS scheduler and deletes its stored task, with any line an
    earlier version of the job installed, and names the lines it leaves because it cannot tell
    whose they are; 1 when the scheduler cannot be changed."""
    try:
        installed = json.loads(kiv_runtime.list_os_schedules())
        removed = json.loads(kiv_runtime.unschedule_task(NIGHTLY_TASK_ID))
        earlier, untold = earlier_nightly_labels(installed)
        for label in earlier:
            kiv_runtime.unschedule_task(label)
    except RuntimeError as error:
        print(f"could not remove the nightly schedule: {error}", file=sys.stderr)
        return 1
    if removed["os_removed"]:
        print(f"removed the nightly schedule ({NIGHTLY_TASK_ID})")
    else:
        print(f"no nightly schedule was installed ({NIGHTLY_TASK_ID})")
    for label in earlier:
        print(f"removed an earlier version's nightly line ({label})")
    for label in untold:
        print(untold_note(label))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--approve", dest="choice", action="store_const", const=True,
                        help="answer the approval gate: ship anyway")
    choice.add_argument("--hold", dest="choice", action="store_const", const=False,
                        help="answer the approval gate: hold the release")
    parser.add_argument("--checkpoint", help="where the paused workflow is written and kept (default: a temporary file, "
                        "removed when the job ends)")
    schedule = parser.add_mutually_exclusive_group()
    schedule.add_argument("--install-schedule", action="store_true",
                          help="install the nightly re-run in the user's crontab, replacing the one installed "
                          f"before (task {NIGHTLY_TASK_ID}, and any line an earlier version of the job installed; "
                          "--remove-schedule takes it out; default: only show the line)")
    schedule.add_argument("--remove-schedule", action="store_true",
                          help="only take the nightly re-run out of the crontab (also a line an earlier version "
                          "of the job installed), and run nothing else")
    args = parser.parse_args(argv)
    if args.remove_schedule:
        return remove_nightly()

    phases = Phases()
    tracker = Tracker()
    runtime = kiv_runtime.KivRuntime()
    with tempfile.TemporaryDirectory(prefix="kiv-triage-") as tmp:
        checkpoint = args.checkpoint or os.path.join(tmp, "paused.json")
        try:
            ids = []
            with phases.run("read the tracker") as row:
                ids, steps = read_tracker(runtime, tracker)
                row["detail"] = f"{len(steps)} browser steps; issues {', '.join(ids)}"
            with phases.run("read the release note") as row:
                lines, named = read_release_note()
                row["detail"] = " / ".join(lines)
            if not ids:
                ids = sorted(ISSUES)  # the browser was not there: the job goes on with the tracker's API
            issues = plan_and_fetch(phases, tracker, ids)
            workflow, result = (triage(phases, issues, checkpoint, args.choice, checkpoint_kept=bool(args.checkpoint))
                                if issues else (None, None))
            nightly(phases, args.install_schedule)
        finally:
            runtime.browser_close()
            tracker.close()

    phases.print()
    if result is not None:
        print()
        print(f"workflow {result['workflow_id']}: {result['status']} "
              f"(release_status: {result['final_state'].get('release_status')})")
        print("```mermaid")
        print(mermaid(workflow, result["stages"]))
        print("```")
    failed = phases.failed()
    if failed:
        print(f"\n{len(failed)} phase(s) failed: {', '.join(r['phase'] for r in failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
