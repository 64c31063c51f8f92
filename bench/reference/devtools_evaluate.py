"""Reference for bench/browser_session.cpp: Python's websockets client sending the session's
Runtime.evaluate frames to the same browser, on a flattened session of its own.

    python3 bench/reference/devtools_evaluate.py WS_URL TARGET_ID CALLS

Prints {"calls_per_s": ..., "p50_us": ..., "p99_us": ...}.
"""
import asyncio
import json
import sys
import time

import websockets

from devtools_session import attach


async def main():
    url, target, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        session = await attach(ws, target)
        latencies = []
        start = time.perf_counter()
        for i in range(calls):
            frame = ('{"id":%d,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true},'
                     '"sessionId":"%s"}' % (2 + i, session))
            sent = time.perf_counter()
            await ws.send(frame)
            while True:
                reply = json.loads(await ws.recv())
                if reply.get("id") == 2 + i:
                    break
            latencies.append((time.perf_counter() - sent) * 1e6)
        elapsed = time.perf_counter() - start
    latencies.sort()
    at = lambda q: latencies[int(q * (len(latencies) - 1))]
    print(json.dumps({"calls_per_s": calls / elapsed, "p50_us": at(0.5), "p99_us": at(0.99)}))


asyncio.run(main())
