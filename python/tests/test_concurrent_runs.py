"""Several execute runs at once on threads of their own, and runs still going when the
interpreter exits."""
import os
import subprocess
import sys
import textwrap

import pytest

import kiv_runtime

EXIT_WHILE_RUNNING = textwrap.dedent("""
    import json, sys, threading, time
    import kiv_runtime

    proposal = json.dumps({"id": "p", "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "t"} for i in range(500)]})

    def tool(name, params_json):
        if sys.argv[1] == "sleeping":
            time.sleep(0.001)
        return "null"

    def worker():
        while True:
            kiv_runtime.execute(proposal, ["t"], tool)

    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("tool", ["short", "sleeping"])
def test_interpreter_exit_while_daemon_threads_run_tools(tool):
    # The interpreter ends a daemon thread that asks for its lock once it finalizes; a thread of
    # a run (taking the lock for a tool call, or back from a tool that slept) is parked instead,
    # and the process exits normally. The moment of exit falls differently each time.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kiv_runtime.__file__)))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_RUNNING, tool], env=env,
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr[-2000:]
