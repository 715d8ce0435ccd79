#!/usr/bin/python3
"""Slow clients (asyncio): many loopback connections that each trickle a
pattern, recording when their first and last byte went out and what came
back (status of the first response, or "closed" when the server closed
without a byte).

Patterns: "headers" (a request head, one byte per interval, never finished
within --length bytes), "body" (a head with Content-Length --length, then a
body byte per interval; --pause-half S makes every second connection pause S
seconds midway), "read" (GET --path, then read --rate bytes a second),
"lines" ("\\r\\n" per interval). Every connection stops after --max-seconds.
Prints one JSON object: per connection {first, last, status, at, bytes,
sends, sendsAtAnswer}, all times in seconds on CLOCK_MONOTONIC relative to
the start; sends counts the writes made, sendsAtAnswer the writes made when
the answer's first byte came (null without one), an order of events that a
loaded machine cannot shift the way it shifts times.

Usage: slow_clients.py --port P --pattern headers|body|read|lines
[--connections N] [--interval-ms MS] [--length N] [--rate B] [--path P]
[--pause-half S] [--max-seconds S] [--host 127.0.0.1|::1]
"""
import argparse
import asyncio
import json
import socket
import sys
import time

LOOPBACK = ("127.0.0.1", "::1")


async def one(args, index, start):
    record = {"first": None, "last": None, "status": None, "at": None, "bytes": 0, "sends": 0, "sendsAtAnswer": None}
    try:
        family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        if args.pattern == "read":
            # A small window, so the server's writes stall as they do for
            # a slow reader across a real network.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, (args.host, args.port))
        reader, writer = await asyncio.open_connection(sock=sock)
    except OSError as error:
        record["status"] = "connect: %s" % error
        return record
    interval = args.interval_ms / 1000.0
    got = bytearray()

    async def read_answer():
        while True:
            chunk = await reader.read(65536 if args.pattern != "read" else max(1, args.rate))
            if not chunk:
                record["status"] = record["status"] or "closed"
                record["at"] = record["at"] or time.monotonic() - start
                return
            if not got:
                record["at"] = time.monotonic() - start
                record["sendsAtAnswer"] = record["sends"]
            got.extend(chunk)
            record["bytes"] = len(got)
            if record["status"] is None and b" " in got[:16]:
                try:
                    record["status"] = int(bytes(got[9:12]))
                except ValueError:
                    record["status"] = "garbage"
            if args.pattern == "read":
                await asyncio.sleep(1.0)

    answer = asyncio.ensure_future(read_answer())

    def sent():
        now = time.monotonic() - start
        if record["first"] is None:
            record["first"] = now
        record["last"] = now
        record["sends"] += 1

    try:
        if args.pattern == "read":
            writer.write(("GET %s HTTP/1.1\r\nHost: slow\r\n\r\n" % args.path).encode())
            sent()
            await writer.drain()
        else:
            if args.pattern == "headers":
                data = b"GET /small HTTP/1.1\r\nHost: slow\r\nX-Slow: " + b"a" * args.length
            elif args.pattern == "body":
                head = ("POST /echo HTTP/1.1\r\nHost: slow\r\nContent-Length: %d\r\n\r\n" % args.length).encode()
                writer.write(head)
                sent()
                await writer.drain()
                data = b"b" * args.length
            else:
                data = b"\r\n" * args.length
            step = 2 if args.pattern == "lines" else 1
            for offset in range(0, len(data), step):
                if answer.done():
                    break
                if args.pattern == "body" and args.pause_half and index % 2 == 1 and offset == len(data) // 2:
                    await asyncio.sleep(args.pause_half)
                    if answer.done():
                        break
                writer.write(data[offset:offset + step])
                sent()
                await writer.drain()
                await asyncio.sleep(interval)
        await asyncio.wait_for(answer, max(0.1, args.max_seconds - (time.monotonic() - start)))
    except (asyncio.TimeoutError, OSError):
        pass
    finally:
        answer.cancel()
        writer.close()
    return record


async def main_async(args):
    start = time.monotonic()
    tasks = [one(args, i, start) for i in range(args.connections)]
    return await asyncio.wait_for(asyncio.gather(*tasks), args.max_seconds + 5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pattern", choices=["headers", "body", "read", "lines"], required=True)
    parser.add_argument("--connections", type=int, default=10)
    parser.add_argument("--interval-ms", type=float, default=500.0)
    parser.add_argument("--length", type=int, default=64)
    parser.add_argument("--rate", type=int, default=32)
    parser.add_argument("--path", default="/big")
    parser.add_argument("--pause-half", type=float, default=0.0)
    parser.add_argument("--max-seconds", type=float, default=10.0)
    args = parser.parse_args()
    if args.host not in LOOPBACK:
        print("slow_clients: loopback only", file=sys.stderr)
        return 2
    args.connections = min(args.connections, 5000)
    args.max_seconds = min(args.max_seconds, 60.0)
    print(json.dumps(asyncio.run(main_async(args))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
