"""The external coding-agent functions against the coding-agent stand-in
(testing/stand-ins/coding-agent, named by the KIV_*_BIN override settings) with a temporary HOME
and TMPDIR."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kiv_runtime

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_IN = os.path.join(REPO, "testing", "stand-ins", "coding-agent")
OVERRIDES = {"claude": "KIV_CLAUDE_CODE_BIN", "codex": "KIV_CODEX_BIN", "gemini": "KIV_GEMINI_BIN"}


class Tools:
    def __init__(self, root, monkeypatch):
        self.root = root
        self.monkeypatch = monkeypatch
        self.log = root / "log.jsonl"
        for name in ("home", "tmp", "empty", "bin"):
            (root / name).mkdir()
        monkeypatch.setenv("HOME", str(root / "home"))
        monkeypatch.setenv("TMPDIR", str(root / "tmp"))
        monkeypatch.setenv("PATH", str(root / "empty"))
        monkeypatch.setenv("KIV_AGENT_STAND_IN_LOG", str(self.log))
        monkeypatch.delenv("USERPROFILE", raising=False)
        monkeypatch.delenv("KIV_AGENT_STAND_IN_SCRIPT", raising=False)
        for var in OVERRIDES.values():
            monkeypatch.delenv(var, raising=False)

    def install(self, tool, run=None):
        link = self.root / "bin" / tool
        if not link.exists():
            os.symlink(STAND_IN, link)
        with open(str(link) + ".script.json", "w", encoding="utf-8") as f:
            json.dump({"run": run or {}}, f)
        self.monkeypatch.setenv(OVERRIDES[tool], str(link))

    def runs(self):
        if not self.log.exists():
            return []
        lines = self.log.read_text(encoding="utf-8").split("\n")[:-1]
        return [r for r in map(json.loads, lines) if r["argv"][1:2] != ["--version"]]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    return Tools(tmp_path, monkeypatch)


def test_the_cache_is_filled_once_and_replaced_by_detection(tools):
    tools.install("codex")
    script = """
import json, os, kiv_runtime
ids = lambda text: [a["id"] for a in json.loads(text)]
print(ids(kiv_runtime.agents_list_external()))
os.environ["KIV_GEMINI_BIN"] = os.environ["LATER_GEMINI"]
print(ids(kiv_runtime.agents_list_external()))
print(ids(kiv_runtime.agents_detect_external()))
print(ids(kiv_runtime.agents_list_external()))
"""
    tools.install("gemini")
    env = dict(os.environ, LATER_GEMINI=os.environ.pop("KIV_GEMINI_BIN"), PYTHONPATH=os.path.dirname(kiv_runtime.__file__))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["['codex']", "['codex']", "['codex', 'gemini']", "['codex', 'gemini']"]


def test_records_member_order_health_and_omissions(tools):
    tools.install("claude")
    tools.install("gemini")
    listed = kiv_runtime.agents_detect_external()
    agents = json.loads(listed)
    assert [a["id"] for a in agents] == ["claude-code", "gemini"]
    assert list(agents[0]) == ["id", "display_name", "binary_path", "version", "auth_kind", "capabilities",
                               "detected_at", "execution"]
    assert agents[0]["execution"] == {"state": "runnable"}
    with_health = json.loads(kiv_runtime.agents_list_external(include_health=True))
    assert list(with_health[0])[-2:] == ["health", "execution"]
    assert with_health[0]["health"]["status"] == "ready"
    assert list(with_health[0]["health"]) == ["id", "status", "details", "checked_at"]
    # The merged health is not kept in the cache.
    assert kiv_runtime.agents_list_external() == listed

    health = json.loads(kiv_runtime.agents_health_external())
    assert [h["id"] for h in health] == ["claude-code", "gemini"]
    assert json.loads(kiv_runtime.agents_health_external("claude-code", force=True))["status"] == "ready"
    with pytest.raises(RuntimeError) as e:
        kiv_runtime.agents_health_external("claude")
    assert str(e.value) == "no detected external agent with id `claude`"


def test_arguments_and_options_errors(tools):
    tools.install("gemini", {"stdout": "an answer"})
    for call in (lambda: kiv_runtime.agents_list_external(1),
                 lambda: kiv_runtime.agents_detect_external(include_health="yes"),
                 lambda: kiv_runtime.agents_health_external(None, 0),
                 lambda: kiv_runtime.agents_invoke_external(1, "t"),
                 lambda: kiv_runtime.agents_invoke_external("gemini", None)):
        with pytest.raises(TypeError):
            call()
    for bad in ("[", "[1]", "[]", '["/tmp"]', "null", '{"timeout_secs":-1}', '{"attachments":null}'):
        with pytest.raises(RuntimeError) as e:
            kiv_runtime.agents_invoke_external("gemini", "t", bad)
        assert str(e.value).startswith("invalid options: ")
    assert tools.runs() == []
    result = json.loads(kiv_runtime.agents_invoke_external("gemini", "t", "  "))
    assert result["answer"] == "an answer" and result["is_error"] is False
    assert list(result) == ["answer", "turns", "tool_calls", "tool_uses", "duration_ms", "is_error"]
    with pytest.raises(RuntimeError) as e:
        kiv_runtime.agents_invoke_external("claude", "t")
    assert str(e.value) == "subprocess spawn failed: no detected external agent with id `claude`"


def test_a_codex_run_and_its_stdin(tools):
    tools.install("codex", {"stdout": [json.dumps({"type": "thread.started", "thread_id": "t1"}),
                                       json.dumps({"type": "item.completed",
                                                   "item": {"type": "agent_message", "text": "done"}})]})
    result = json.loads(kiv_runtime.agents_invoke_external("codex", "the task", json.dumps({"cwd": str(tools.root)})))
    assert (result["answer"], result["session_id"], result["is_error"]) == ("done", "t1", False)
    run = tools.runs()[-1]
    assert run["stdin"] == "the task"
    assert run["argv"][-3:] == ["--cd", str(tools.root), "-"]
    assert run["cwd"] == str(tools.root)


def test_ctrl_c_in_a_sleeping_run(tools):
    tools.install("claude", {"sleep": 3600})
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        def fire():
            deadline = time.monotonic() + 60
            while not tools.runs() and time.monotonic() < deadline:
                time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=fire, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            kiv_runtime.agents_invoke_external("claude-code", "t", '{"mcp_endpoint":"http://127.0.0.1:9/mcp"}')
    finally:
        signal.signal(signal.SIGINT, previous)
    pid = tools.runs()[-1]["pid"]
    with pytest.raises(ProcessLookupError):  # killed and reaped
        os.kill(pid, 0)
    assert os.listdir(tools.root / "tmp") == []
