"""Reference for bench/browser_session.cpp: Python's websockets client making the commands of one
tree read on a page, on a flattened session of its own: Accessibility.getFullAXTree, then one
DOM.getBoxModel for each node of the reply that is not ignored and has a DOM node, all sent at once,
until every reply is in. Only the browser's work and the plain client's own are in it.

    python3 bench/reference/devtools_tree_read.py WS_URL TARGET_ID READS

Prints {"median_ms": ..., "commands": ...} (commands of one read).
"""
import asyncio
import json
import sys
import time

import websockets

from devtools_session import attach


async def main():
    url, target, reads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        session = await attach(ws, target)
        next_id = 2
        times = []
        commands = 0
        for _ in range(reads):
            sent = time.perf_counter()
            tree_id = next_id
            next_id += 1
            await ws.send('{"id":%d,"method":"Accessibility.getFullAXTree","params":{},"sessionId":"%s"}'
                          % (tree_id, session))
            while True:
                reply = json.loads(await ws.recv())
                if reply.get("id") == tree_id:
                    break
            backends = [node["backendDOMNodeId"] for node in reply["result"]["nodes"]
                        if not node.get("ignored") and "backendDOMNodeId" in node]
            first = next_id
            for backend in backends:
                await ws.send('{"id":%d,"method":"DOM.getBoxModel","params":{"backendNodeId":%d},"sessionId":"%s"}'
                              % (next_id, backend, session))
                next_id += 1
            left = len(backends)
            while left > 0:
                reply = json.loads(await ws.recv())
                if reply.get("id", 0) >= first:
                    left -= 1
            times.append((time.perf_counter() - sent) * 1e3)
            commands = 1 + len(backends)
    times.sort()
    print(json.dumps({"median_ms": times[len(times) // 2], "commands": commands}))


asyncio.run(main())
