"""Reference for bench/browser_session.cpp: Python's websockets client reading the bare
accessibility tree (Accessibility.getFullAXTree alone) of a page, on a flattened session of its own.

    python3 bench/reference/devtools_ax_tree.py WS_URL TARGET_ID READS

Prints {"median_ms": ..., "nodes": ...}.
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
        times = []
        nodes = 0
        for i in range(reads):
            frame = '{"id":%d,"method":"Accessibility.getFullAXTree","params":{},"sessionId":"%s"}' % (2 + i, session)
            sent = time.perf_counter()
            await ws.send(frame)
            while True:
                reply = json.loads(await ws.recv())
                if reply.get("id") == 2 + i:
                    break
            times.append((time.perf_counter() - sent) * 1e3)
            nodes = len(reply["result"]["nodes"])
    times.sort()
    print(json.dumps({"median_ms": times[len(times) // 2], "nodes": nodes}))


asyncio.run(main())
