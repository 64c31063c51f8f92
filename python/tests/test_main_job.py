"""The main job (python/examples/release_triage.py) run once as a user runs it, with the real
browser and text recognition, its gate answered from the command line."""
import os
import pathlib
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
