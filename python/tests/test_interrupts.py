"""Ctrl-C and stop requests while an entry waits: the run is cancelled and the exception is
raised from the entry, promptly."""
import json
import os
import signal
import threading
import time

import pytest

import kiv_runtime


def proposal(*actions):
    return json.dumps({"id": "p1", "actions": list(actions)})


def send_sigint_after(seconds):
    """Sends SIGINT to this process from another thread; returns the moment it was sent."""
    sent = {}

    def fire():
        time.sleep(seconds)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=fire, daemon=True)
    thread.start()
    return thread, sent


pytestmark = pytest.mark.usefixtures("default_sigint_handler")


def test_ctrl_c_while_a_python_tool_sleeps_interrupts_the_tool_and_ends_execute():
    # A tool of a sequential level runs on the thread that called execute (here the main
    # thread), so Ctrl-C reaches the tool itself, as it would a plain Python loop.
    calls = []
    returned = {}

    def tool_fn(name, params_json):
        calls.append(name)
        time.sleep(0.6)
        returned["at"] = time.monotonic()
        return "1"

    thread, sent = send_sigint_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.execute(proposal({"id": "t", "type": "tool_call", "tool": "x"}), ["x"], tool_fn)
    ended = time.monotonic()
    thread.join()
    assert calls == ["x"]
    assert "at" not in returned
    assert ended - sent["at"] < 0.2, ended - sent["at"]
    # The runtime is fine afterwards.
    out = json.loads(kiv_runtime.execute(proposal({"id": "t", "type": "tool_call", "tool": "x"}), ["x"],
                                         lambda n, p: "2"))
    assert out["results"][0]["output"] == 2


def test_ctrl_c_while_the_run_waits_in_the_runtime_ends_execute_at_once():
    # The tool fails fast; the run then waits between attempts (100 ms, 200 ms, 400 ms, ...).
    attempts = []

    def tool_fn(name, params_json):
        attempts.append(time.monotonic())
        raise RuntimeError("down")

    thread, sent = send_sigint_after(0.5)
    with pytest.raises(KeyboardInterrupt):
        kiv_runtime.execute(proposal({"id": "t", "type": "tool_call", "tool": "x", "failure_behavior": "retry",
                                      "max_retries": 20}), ["x"], tool_fn)
    ended = time.monotonic()
    thread.join()
    assert ended - sent["at"] < 0.2, ended - sent["at"]
    count = len(attempts)
    time.sleep(0.5)
    assert len(attempts) == count, "the run went on after execute returned"


@pytest.mark.parametrize("raised, expected", [
    (KeyboardInterrupt(), KeyboardInterrupt),
    (SystemExit(3), SystemExit),
])
def test_stop_request_raised_inside_a_tool_cancels_the_run_and_is_raised(raised, expected):
    attempts = []

    def tool_fn(name, params_json):
        attempts.append(name)
        raise raised

    start = time.monotonic()
    with pytest.raises(expected) as info:
        kiv_runtime.execute(proposal({"id": "t", "type": "tool_call", "tool": "x", "failure_behavior": "retry",
                                      "max_retries": 5}), ["x"], tool_fn)
    assert info.value is raised
    assert attempts == ["x"]  # no retry after a stop request
    assert time.monotonic() - start < 0.5


def test_ordinary_tool_exceptions_still_become_action_errors():
    def tool_fn(name, params_json):
        raise ValueError("bad input")

    out = json.loads(kiv_runtime.execute(proposal({"id": "t", "type": "tool_call", "tool": "x"}), ["x"], tool_fn))
    assert out["results"][0]["error"] == "Python tool error: ValueError: bad input"
