"""Drives testing/fake_daemon.py from the Python tests: start, script, read the frames it got."""

import gc
import importlib.util
import json
import os
import subprocess
import sys
import threading
import time

FAKE_DAEMON = os.path.join(os.path.dirname(__file__), "..", "..", "testing", "fake_daemon.py")

# The settings the client reads; every daemon test starts with none of them set.
SETTINGS = ["KIV_DAEMON_URL", "KIV_DAEMON_TIMEOUT", "KIV_EXECUTE_TIMEOUT", "KIV_MEMORY_NAMESPACE",
            "KIV_AGENT_ID", "KIV_AGENT_TOKEN", "KIV_AUTH_TOKEN", "KIV_NO_VERSION_WARNING"]


def _python_with_websockets():
    if importlib.util.find_spec("websockets") is not None:
        return sys.executable
    return "/usr/bin/python3"  # Debian's python3-websockets


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


class FakeDaemon:
    def __init__(self):
        self.proc = subprocess.Popen(
            [_python_with_websockets(), FAKE_DAEMON], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, bufsize=1)
        self.events = []
        self.cond = threading.Condition()
        self.seq = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = self.wait_event(lambda e: e["event"] == "listening")["port"]
        self.url = f"ws://127.0.0.1:{self.port}"

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def wait_event(self, predicate, timeout=10.0, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[start:]:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such event within {timeout}s; events: {self.events}")
                self.cond.wait(left)

    def command(self, **cmd):
        self.seq += 1
        seq = self.seq
        cmd["seq"] = seq
        self.proc.stdin.write(compact(cmd) + "\n")
        self.proc.stdin.flush()
        self.wait_event(lambda e: e["event"] == "ack" and e["seq"] == seq)

    def reset(self):
        """Back to a fresh start on the same port: the runtimes of earlier tests are released,
        every connection is aborted, the rules are dropped, and so is every event seen so far."""
        gc.collect()
        self.command(cmd="reset")
        seq = self.seq
        with self.cond:
            for i, event in enumerate(self.events):
                if event["event"] == "ack" and event["seq"] == seq:
                    del self.events[:i + 1]
                    break

    def on(self, method, *rules):
        self.command(cmd="on", method=method, rules=list(rules))

    def send(self, *frames):
        """Sends JSON frames on the newest connection."""
        self.command(cmd="send", items=[{"json": f} for f in frames])

    def texts(self):
        with self.cond:
            return [e["text"] for e in self.events if e["event"] == "frame" and e["type"] == "text"]

    def frames(self):
        return [json.loads(t) for t in self.texts()]

    def requests(self, method, count=None, timeout=10.0):
        """The requests for `method` seen so far. With `count`, first waits until that many have
        been seen: the recorder reads the daemon's log on its own thread, so a frame the daemon
        has already answered may not be recorded yet."""
        if count is not None:
            deadline = time.monotonic() + timeout
            with self.cond:
                while True:
                    seen = sum(1 for e in self.events if e["event"] == "frame" and e["type"] == "text"
                               and json.loads(e["text"]).get("method") == method)
                    left = deadline - time.monotonic()
                    if seen >= count or left <= 0:
                        break
                    self.cond.wait(left)
        return [f for f in self.frames() if f.get("method") == method]

    def wait_frame(self, predicate, timeout=10.0):
        event = self.wait_event(
            lambda e: e["event"] == "frame" and e["type"] == "text" and predicate(json.loads(e["text"])),
            timeout)
        return event["text"]

    def reply_to(self, request_id, timeout=10.0):
        """The exact text of the frame answering the daemon's own request `request_id`."""
        return self.wait_frame(lambda f: f.get("id") == request_id and "method" not in f, timeout)

    def connections(self):
        """The numbers of the connections made since the last reset, in order."""
        with self.cond:
            return [e["conn"] for e in self.events if e["event"] == "connected"]

    def count(self, kind):
        with self.cond:
            return sum(1 for e in self.events if e["event"] == kind)

    def close(self):
        try:
            self.proc.stdin.write(compact({"cmd": "quit"}) + "\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
