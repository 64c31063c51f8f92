"""A ten-operation browse script through browser_run against python3-websockets sending the same
DevTools commands, one after another, to the same browser's page (4 scrolls: one mouse-wheel
event each; 3 key presses: key down and key up; 3 page_loaded waits: one readyState evaluation
each, the condition holding at once). Reports the median of each and the overhead per operation.

    PYTHONPATH=build-bench/python python3 bench/browser_run.py   (after scripts/bench.sh)
"""
import asyncio
import glob
import json
import os
import statistics
import tempfile
import time

import websockets

import kiv_runtime

ROUNDS = 30
OPS = ([{"op": "scroll", "delta_y": 40}] * 4 + [{"op": "keypress", "key": "a", "modifiers": ["shift"]}] * 3 +
       [{"op": "wait", "condition": "page_loaded", "timeout_ms": 1000}] * 3)
PAGE = "data:text/html,<title>bench</title><div style='height:5000px'>bench</div>"


def commands(session_id):
    """The DevTools commands browser_run sends for OPS, in order."""
    out = []
    for _ in range(4):
        out.append(("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": 640.0, "y": 360.0, "deltaX": 0.0,
                                                 "deltaY": 40.0}))
    for _ in range(3):
        for kind in ("keyDown", "keyUp"):
            out.append(("Input.dispatchKeyEvent", {"type": kind, "key": "a", "modifiers": 8}))
    for _ in range(3):
        out.append(("Runtime.evaluate", {"expression": "document.readyState", "returnByValue": True}))
    return [(method, params, session_id) for method, params in out]


class Client:
    """A DevTools client on the browser's endpoint, attached to its page."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def send(self, method, params, session_id=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session_id:
            message["sessionId"] = session_id
        await self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply.get("result", {})


async def reference(endpoint, rounds):
    async with websockets.connect(endpoint, max_size=None) as ws:
        client = Client(ws)
        targets = await client.send("Target.getTargets", {})
        page = next(t for t in targets["targetInfos"] if t["type"] == "page")
        attached = await client.send("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})
        script = commands(attached["sessionId"])
        samples = []
        for _ in range(rounds):
            start = time.perf_counter()
            for method, params, session_id in script:
                await client.send(method, params, session_id)
            samples.append(time.perf_counter() - start)
        await client.send("Target.detachFromTarget", {"sessionId": attached["sessionId"]})
        return statistics.median(samples)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        os.environ.pop("KIV_BROWSER_PROFILE_DIR", None)
        rt = kiv_runtime.KivRuntime()
        rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": PAGE}]}))
        [profile] = glob.glob(os.path.join(tmp, "kiv-browser-profile-*"))
        with open(os.path.join(profile, "DevToolsActivePort"), encoding="utf-8") as f:
            port, path = f.read().split()[:2]
        endpoint = f"ws://127.0.0.1:{port}{path}"

        script = json.dumps({"operations": OPS})
        for _ in range(3):
            rt.browser_run(script)  # warm up
        samples = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            out = json.loads(rt.browser_run(script))
            samples.append(time.perf_counter() - start)
            assert all(s["status"] == "ok" for s in out["steps"]), out
        ours = statistics.median(samples)
        theirs = asyncio.run(reference(endpoint, ROUNDS))
        rt.browser_close()

    n = len(OPS)
    print(f"browser_run, {n} operations:         median {ours * 1e3:8.2f} ms")
    print(f"websockets, the same {len(commands(None))} commands: median {theirs * 1e3:8.2f} ms")
    print(f"ratio {ours / theirs:.2f}; overhead per operation {(ours - theirs) / n * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
