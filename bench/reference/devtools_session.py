"""What the DevTools reference scripts share: a flattened session of their own on one target."""
import json


async def attach(ws, target):
    """Attaches to `target` over the browser connection `ws`; returns the session id."""
    await ws.send(json.dumps({"id": 1, "method": "Target.attachToTarget",
                              "params": {"targetId": target, "flatten": True}}))
    while True:
        reply = json.loads(await ws.recv())
        if reply.get("id") == 1:
            return reply["result"]["sessionId"]
