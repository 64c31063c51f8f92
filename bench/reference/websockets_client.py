"""Reference for bench/daemon_client.cpp: Python's websockets client sending the client's frames
(handshake, then "ping" requests) to the bench's answering server.

    python3 bench/reference/websockets_client.py PORT sequential|inflight CALLS [IN_FLIGHT]

IN_FLIGHT (default 8) is the number of asyncio tasks calling at once in the inflight mode.

Prints {"calls_per_s": ..., "p50_us": ..., "p99_us": ...}.
"""
import asyncio
import json
import sys
import time

import websockets

HANDSHAKE = '{"id":2,"jsonrpc":"2.0","method":"server.handshake","params":{"client_version":"0.46.0","protocol_version":2}}'


def request(i):
    return '{"id":%d,"jsonrpc":"2.0","method":"ping","params":null}' % i


async def sequential(ws, calls, latencies):
    for i in range(calls):
        start = time.perf_counter()
        await ws.send(request(3 + i))
        json.loads(await ws.recv())
        latencies.append((time.perf_counter() - start) * 1e6)


async def inflight(ws, calls, latencies, workers=8):
    waiting = {}

    async def reader():
        async for message in ws:
            reply = json.loads(message)
            waiting.pop(reply["id"]).set_result(reply)

    async def worker(first):
        loop = asyncio.get_running_loop()
        for i in range(first, 3 + calls, workers):
            future = loop.create_future()
            waiting[i] = future
            start = time.perf_counter()
            await ws.send(request(i))
            await future
            latencies.append((time.perf_counter() - start) * 1e6)

    read_task = asyncio.ensure_future(reader())
    await asyncio.gather(*(worker(3 + k) for k in range(workers)))
    read_task.cancel()


async def main():
    port, mode, calls = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    in_flight = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    async with websockets.connect(f"ws://127.0.0.1:{port}", compression=None, max_size=None) as ws:
        await ws.send(HANDSHAKE)
        await ws.recv()
        latencies = []
        start = time.perf_counter()
        if mode == "sequential":
            await sequential(ws, calls, latencies)
        else:
            await inflight(ws, calls, latencies, in_flight)
        elapsed = time.perf_counter() - start
    latencies.sort()
    print(json.dumps({"calls_per_s": calls / elapsed,
                      "p50_us": latencies[len(latencies) // 2],
                      "p99_us": latencies[int(0.99 * (len(latencies) - 1))]}))


asyncio.run(main())
