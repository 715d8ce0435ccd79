#!/usr/bin/python3
"""Stand-in for the coordination service's WebSocket hub, for the mesh tests.

Listens on 127.0.0.1 (or --bind) port 0 (or --port, so a restarted hub is
found where the clients left it) and prints "PORT <n>". Each client's
first message must be a text {"type": "hello", "clientId": <id>}; the hub
prints "HELLO <id>" and from then on forwards:
  - text messages (JSON objects) to the client named by "targetClientId";
  - binary Mesh V2 data frames ("HM2D", version 2) to the client named by
    the frame's target id.
Anything else, and anything for a client that is not connected, is dropped
and counted. A client that sends something else first is closed (1008).
The hub prints "DROPPED <n>" and exits when its standard input closes.
"""
import argparse
import asyncio
import json
import os
import struct
import sys
import threading

import websockets

MAX_MESSAGE = 1 << 20


def frame_target(data):
    if len(data) < 23 or data[:4] != b"HM2D" or data[4] != 2:
        return None
    s, t, _n = struct.unpack(">HHH", data[5:11])
    if 23 + s + t > len(data):
        return None
    return data[23 + s:23 + s + t].decode("utf-8", "replace")


def message_target(text):
    try:
        message = json.loads(text)
    except ValueError:
        return None
    if not isinstance(message, dict):
        return None
    target = message.get("targetClientId")
    return target.strip() if isinstance(target, str) else None


async def serve(bind, port):
    clients = {}
    dropped = [0]

    async def handler(socket, _path=None):
        try:
            first = await socket.recv()
        except websockets.ConnectionClosed:
            return
        hello = None
        if isinstance(first, str):
            try:
                hello = json.loads(first)
            except ValueError:
                hello = None
        if not isinstance(hello, dict) or hello.get("type") != "hello" or not isinstance(hello.get("clientId"), str):
            await socket.close(1008, "hello first")
            return
        client_id = hello["clientId"].strip()
        clients[client_id] = socket
        print("HELLO %s" % client_id, flush=True)
        try:
            async for message in socket:
                target = message_target(message) if isinstance(message, str) else frame_target(message)
                peer = clients.get(target) if target is not None else None
                if peer is None:
                    dropped[0] += 1
                    continue
                try:
                    await peer.send(message)
                except websockets.ConnectionClosed:
                    dropped[0] += 1
        except websockets.ConnectionClosed:
            pass
        finally:
            if clients.get(client_id) is socket:
                del clients[client_id]

    server = await websockets.serve(handler, bind, port, max_size=MAX_MESSAGE, compression=None)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    done = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()

    def wait_stdin():
        for _line in sys.stdin:
            pass
        loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

    threading.Thread(target=wait_stdin, daemon=True).start()
    await done
    print("DROPPED %d" % dropped[0], flush=True)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    asyncio.run(serve(args.bind, args.port))


if __name__ == "__main__":
    main()
