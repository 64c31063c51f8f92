#!/usr/bin/env python3
"""A scriptable stand-in for the kiv-server daemon, for the daemon client's tests.

Listens for WebSocket connections on 127.0.0.1 (an ephemeral port unless --port is given; wss
with --tls-cert/--tls-key) and answers JSON-RPC 2.0 requests by per-method rules. It is driven over its standard streams:

stdout, one JSON object per line:
  {"event": "listening", "port": N}                 after start and after each restart
  {"event": "connected", "conn": K}
  {"event": "frame", "conn": K, "type": "text", "text": "..."}   every message received, exactly
  {"event": "frame", "conn": K, "type": "binary", "hex": "..."}
  {"event": "disconnected", "conn": K}
  {"event": "ack", "seq": S}                        a command has been carried out

stdin, one JSON command per line (each acknowledged with its "seq"):
  {"cmd": "on", "method": M, "rules": [RULE, ...]}  requests of M take the rules in turn; the last
                                                    one stays in force
  {"cmd": "send", "items": [ITEM, ...], "conn": K}  sends items on connection K (default: newest)
  {"cmd": "close", "code": 1000}                    close frame on every connection
  {"cmd": "drop"}                                   aborts every connection without a close frame
  {"cmd": "restart", "down": SECONDS}               closes everything, stops listening, listens
                                                    again on the same port after SECONDS
  {"cmd": "release", "method": M}                   sends the held replies of M, newest first
  {"cmd": "reset"}                                  back to a fresh start on the same port: every
                                                    connection aborted (acknowledged once all are
                                                    gone), answers in progress cancelled, rules
                                                    and held replies dropped
  {"cmd": "quit"}

RULE (all keys optional):
  "before": [ITEM...]   sent first ("$ID" in texts becomes the request's id as JSON)
  "progress": {"every": S, "count": N}   N "infer.progress" notifications naming the id, S apart
  "delay": S            wait before answering
  "silence": true       never answer
  "close": CODE / "drop": true          end the connection instead of answering
  "hold": N             keep the reply back; once N replies of the method are held they all go
                        out, newest first (also on "release")
  "raw": TEXT           answer with exactly this text ("$ID" replaced)
  "error": {...}        answer {"error": ..., "id": id, "jsonrpc": "2.0"}
  "result": VALUE       answer {"id": id, "jsonrpc": "2.0", "result": VALUE}
  "echo": true          answer with the request's params as the result
  "after": [ITEM...]    sent after the answer
Defaults: "session.auth" -> result {"ok": true}; "server.handshake" -> result {"protocol_version":
2, "server_version": "0.46.0"}; any other method -> result {"method": M, "params": params}.

ITEM: {"json": VALUE} | {"text": TEXT} | {"binary": TEXT} | {"ping": TEXT} | {"pong": TEXT} |
      {"sleep": S} | {"close": CODE} | {"drop": true} | {"write_file": PATH, "content": TEXT} |
      {"remove_file": PATH}
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def emit(**event):
    sys.stdout.write(compact(event) + "\n")
    sys.stdout.flush()


DEFAULT_RULES = {
    "session.auth": {"result": {"ok": True}},
    "server.handshake": {"result": {"protocol_version": 2, "server_version": "0.46.0"}},
}


class FakeDaemon:
    def __init__(self, port, tls=None):
        self.port = port
        self.tls = tls
        self.server = None
        self.rules = {}
        self.conns = {}
        self.next_conn = 1
        self.held = {}
        self.tasks = set()

    def rule_for(self, method):
        rules = self.rules.get(method)
        if not rules:
            return DEFAULT_RULES.get(method, {"default": True})
        return rules.pop(0) if len(rules) > 1 else rules[0]

    async def listen(self):
        self.server = await websockets.serve(
            self.handler, "127.0.0.1", self.port,
            compression=None, ping_interval=None, max_size=None, ssl=self.tls)
        self.port = self.server.sockets[0].getsockname()[1]
        emit(event="listening", port=self.port)

    async def handler(self, ws, path=None):
        conn = self.next_conn
        self.next_conn += 1
        self.conns[conn] = ws
        emit(event="connected", conn=conn)
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    emit(event="frame", conn=conn, type="binary", hex=message.hex())
                    continue
                emit(event="frame", conn=conn, type="text", text=message)
                try:
                    frame = json.loads(message)
                except ValueError:
                    continue
                if isinstance(frame, dict) and "method" in frame and "id" in frame:
                    task = asyncio.ensure_future(self.answer(ws, frame))
                    self.tasks.add(task)
                    task.add_done_callback(self.tasks.discard)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.conns.pop(conn, None)
            emit(event="disconnected", conn=conn)

    async def send_item(self, ws, item, request_id=None):
        def fill(text):
            return text.replace("$ID", compact(request_id)) if request_id is not None else text
        if "json" in item:
            await ws.send(compact(item["json"]))
        elif "text" in item:
            await ws.send(fill(item["text"]))
        elif "binary" in item:
            await ws.send(item["binary"].encode())
        elif "ping" in item:
            await ws.ping(item["ping"].encode())
        elif "pong" in item:
            await ws.pong(item["pong"].encode())
        elif "sleep" in item:
            await asyncio.sleep(item["sleep"])
        elif "close" in item:
            await ws.close(code=item["close"])
        elif "drop" in item:
            ws.transport.abort()
        elif "write_file" in item:
            # Whole, as a daemon rotating its token writes it: under a temporary name, renamed.
            temporary = "%s.%d.tmp" % (item["write_file"], os.getpid())
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(item["content"])
            os.replace(temporary, item["write_file"])
        elif "remove_file" in item:
            os.remove(item["remove_file"])

    async def answer(self, ws, frame):
        method = frame["method"]
        request_id = frame["id"]
        rule = self.rule_for(method)
        try:
            for item in rule.get("before", []):
                await self.send_item(ws, item, request_id)
            progress = rule.get("progress")
            if progress:
                for _ in range(progress["count"]):
                    await asyncio.sleep(progress["every"])
                    await ws.send(compact({"jsonrpc": "2.0", "method": "infer.progress",
                                           "params": {"id": request_id}}))
            if "delay" in rule:
                await asyncio.sleep(rule["delay"])
            if rule.get("silence"):
                return
            if "close" in rule:
                await ws.close(code=rule["close"])
                return
            if rule.get("drop"):
                ws.transport.abort()
                return
            if "raw" in rule:
                reply = rule["raw"].replace("$ID", compact(request_id))
            elif "error" in rule:
                reply = compact({"error": rule["error"], "id": request_id, "jsonrpc": "2.0"})
            elif "result" in rule:
                reply = compact({"id": request_id, "jsonrpc": "2.0", "result": rule["result"]})
            elif rule.get("echo"):
                reply = compact({"id": request_id, "jsonrpc": "2.0", "result": frame.get("params")})
            else:
                reply = compact({"id": request_id, "jsonrpc": "2.0",
                                 "result": {"method": method, "params": frame.get("params")}})
            if "hold" in rule:
                held = self.held.setdefault(method, [])
                held.append((ws, reply))
                if len(held) >= rule["hold"]:
                    await self.release(method)
                return
            await ws.send(reply)
            for item in rule.get("after", []):
                await self.send_item(ws, item, request_id)
        except websockets.ConnectionClosed:
            pass

    async def release(self, method):
        held = self.held.pop(method, [])
        for ws, reply in reversed(held):
            try:
                await ws.send(reply)
            except websockets.ConnectionClosed:
                pass

    async def reset(self):
        for task in list(self.tasks):
            task.cancel()
        for ws in list(self.conns.values()):
            ws.transport.abort()
        # Each connection's handler reports "disconnected" as it ends; those reports come before
        # the acknowledgement.
        for _ in range(500):
            if not self.conns:
                break
            await asyncio.sleep(0.01)
        self.rules.clear()
        self.held.clear()

    async def close_all(self, code):
        for ws in list(self.conns.values()):
            await ws.close(code=code)

    async def command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "on":
            self.rules[cmd["method"]] = list(cmd["rules"])
        elif kind == "send":
            conn = cmd.get("conn") or (max(self.conns) if self.conns else None)
            ws = self.conns.get(conn)
            if ws is not None:
                for item in cmd["items"]:
                    await self.send_item(ws, item)
        elif kind == "close":
            await self.close_all(cmd.get("code", 1000))
        elif kind == "drop":
            for ws in list(self.conns.values()):
                ws.transport.abort()
        elif kind == "restart":
            self.server.close()
            await self.server.wait_closed()
            await asyncio.sleep(cmd.get("down", 0))
            await self.listen()
        elif kind == "release":
            await self.release(cmd["method"])
        elif kind == "reset":
            await self.reset()
        elif kind == "quit":
            return False
        emit(event="ack", seq=cmd.get("seq"))
        return True


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert", help="serve wss with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    daemon = FakeDaemon(args.port, tls)
    await daemon.listen()

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        if not await daemon.command(json.loads(line)):
            break
    daemon.server.close()


if __name__ == "__main__":
    asyncio.run(main())
