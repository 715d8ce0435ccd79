#!/usr/bin/python3
"""Server-Sent Events fan-out client for the HTTP bench (stdlib only).

Opens --streams connections to GET /sse on 127.0.0.1:--port, spread over
--procs worker processes, reads the event stream for --duration seconds and
reports delivery latency (receive time minus the "sentNs" the server embeds,
both CLOCK_MONOTONIC on the same machine), gaps in the event ids, and the
streams the server ended. --stall K of the streams stop reading after the
response head (small receive buffer), so the server's bound on a stalled
client's pending bytes is what ends them.

Prints one JSON object on stdout; exits by itself (every wait is bounded).
"""
import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"  # loopback only
BUCKET_US = 10       # latency histogram resolution
MAX_BUCKET = 200000  # 2 s; later deliveries land in the last bucket
CONNECTS_PER_SECOND = 5000


class Stream(asyncio.Protocol):
    def __init__(self, worker, stalled):
        self.worker = worker
        self.stalled = stalled
        self.transport = None
        self.buffer = b""
        self.head_done = False
        self.last_seq = None
        self.ended = False
        self.events = 0
        self.closing = False

    def connection_made(self, transport):
        self.transport = transport
        transport.write(b"GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")

    def data_received(self, data):
        now = time.monotonic_ns()
        if self.stalled and self.head_done:
            return  # drained after the run, never measured
        buffer = self.buffer + data
        if not self.head_done:
            end = buffer.find(b"\r\n\r\n")
            if end < 0:
                self.buffer = buffer
                return
            status = buffer[:buffer.find(b"\r\n")]
            if b" 200 " not in status + b" ":
                self.worker.bad_status += 1
            self.head_done = True
            buffer = buffer[end + 4:]
            if self.stalled:
                self.buffer = b""
                self.transport.pause_reading()
                return
        start = 0
        worker = self.worker
        while True:
            end = buffer.find(b"\n\n", start)
            if end < 0:
                break
            frame = buffer[start:end]
            start = end + 2
            if frame.startswith(b":"):
                worker.keepalives += 1
                continue
            i = frame.find(b'"sentNs":"')
            if i < 0:
                continue  # the ready event
            sent = int(frame[i + 10:frame.find(b'"', i + 10)])
            j = frame.find(b'"seq":"')
            seq = int(frame[j + 7:frame.find(b'"', j + 7)])
            if self.last_seq is not None and seq != self.last_seq + 1:
                worker.gaps += max(0, seq - self.last_seq - 1)
                if seq <= self.last_seq:
                    worker.out_of_order += 1
            self.last_seq = seq
            self.events += 1
            if worker.measure_from_ns <= sent < worker.measure_to_ns:
                worker.events += 1
                bucket = (now - sent) // (BUCKET_US * 1000)
                if bucket >= MAX_BUCKET:
                    bucket = MAX_BUCKET - 1
                hist = worker.hist
                hist[bucket] = hist.get(bucket, 0) + 1
        self.buffer = buffer[start:]

    def connection_lost(self, exc):
        self.ended = True


class Worker:
    def __init__(self, args):
        self.args = args
        self.measure_from_ns = args.measure_from_ns
        self.measure_to_ns = args.measure_from_ns + int(args.duration * 1e9)
        self.hist = {}
        self.events = 0
        self.gaps = 0
        self.out_of_order = 0
        self.keepalives = 0
        self.bad_status = 0
        self.connect_failures = 0
        self.streams = []

    async def open_one(self, stalled):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if stalled:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            await asyncio.wait_for(loop.sock_connect(sock, (HOST, self.args.port)), 10)
            _, protocol = await loop.create_connection(lambda: Stream(self, stalled), sock=sock)
            self.streams.append(protocol)
        except (OSError, asyncio.TimeoutError):
            sock.close()
            self.connect_failures += 1

    async def run(self):
        args = self.args
        batch = max(1, CONNECTS_PER_SECOND // 20)
        plan = [True] * args.stall + [False] * (args.streams - args.stall)
        for first in range(0, len(plan), batch):
            started = time.monotonic()
            await asyncio.gather(*(self.open_one(s) for s in plan[first:first + batch]))
            await asyncio.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
        await asyncio.sleep(max(0.0, (self.measure_to_ns - time.monotonic_ns()) / 1e9))
        # A stalled stream the server ended shows as end of stream once its
        # buffered bytes are read; one still held stays open.
        for stream in self.streams:
            if stream.stalled and not stream.ended:
                stream.transport.resume_reading()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and any(s.stalled and not s.ended for s in self.streams):
            await asyncio.sleep(0.05)
        result = {
            # A connection the kernel completed but the server never answered
            # (a full accept queue, no descriptor left) is not a stream.
            "streams": sum(1 for s in self.streams if not s.stalled and s.head_done),
            "withoutHead": sum(1 for s in self.streams if not s.head_done),
            "stalled": sum(1 for s in self.streams if s.stalled),
            "connectFailures": self.connect_failures,
            "badStatus": self.bad_status,
            "events": self.events,
            "gaps": self.gaps,
            "outOfOrder": self.out_of_order,
            "keepalives": self.keepalives,
            "droppedLive": sum(1 for s in self.streams if not s.stalled and s.ended),
            "droppedStalled": sum(1 for s in self.streams if s.stalled and s.ended),
            "hist": self.hist,
        }
        for stream in self.streams:
            stream.transport.abort()
        return result


def percentile(hist, total, fraction):
    if total == 0:
        return None
    rank = max(1, int(round(total * fraction)))
    seen = 0
    for bucket in sorted(hist):
        seen += hist[bucket]
        if seen >= rank:
            return (bucket + 1) * BUCKET_US / 1000.0
    return MAX_BUCKET * BUCKET_US / 1000.0


def worker_main(args):
    try:
        result = asyncio.run(asyncio.wait_for(Worker(args).run(), args.duration + args.streams / 1000 + 60))
    except asyncio.TimeoutError:
        result = {"error": "worker timed out"}
    sys.stdout.write(json.dumps(result) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--procs", type=int, default=1)
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--stall", type=int, default=0)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--measure-from-ns", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not 0 < args.port < 65536 or args.streams < 1 or args.procs < 1 or not 0 < args.duration <= 3600:
        parser.error("port, streams, procs or duration out of range")
    if args.stall < 0 or args.stall > args.streams:
        parser.error("--stall must be between 0 and --streams")
    if args.worker:
        worker_main(args)
        return 0
    if args.streams / args.procs > 19000:
        parser.error("at most 19000 streams per process (descriptor limit); raise --procs")

    ramp_s = args.streams / CONNECTS_PER_SECOND / args.procs + 1.0
    measure_from = time.monotonic_ns() + int(ramp_s * 1e9)
    workers = []
    for index in range(args.procs):
        share = args.streams // args.procs + (1 if index < args.streams % args.procs else 0)
        stall = args.stall // args.procs + (1 if index < args.stall % args.procs else 0)
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--port", str(args.port),
                   "--streams", str(share), "--stall", str(stall), "--duration", str(args.duration),
                   "--measure-from-ns", str(measure_from)]
        workers.append(subprocess.Popen(command, stdout=subprocess.PIPE, text=True))
    total = {"streams": 0, "withoutHead": 0, "stalled": 0, "connectFailures": 0, "badStatus": 0, "events": 0, "gaps": 0,
             "outOfOrder": 0, "keepalives": 0, "droppedLive": 0, "droppedStalled": 0}
    hist = {}
    errors = []
    limit = ramp_s + args.duration + 90
    for process in workers:
        try:
            out, _ = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            out, _ = process.communicate()
            errors.append("worker killed after %ds" % limit)
            continue
        try:
            result = json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            errors.append("worker gave no result (exit %s)" % process.returncode)
            continue
        if "error" in result:
            errors.append(result["error"])
            continue
        for key in total:
            total[key] += result[key]
        for bucket, count in result["hist"].items():
            hist[int(bucket)] = hist.get(int(bucket), 0) + count
    events = total["events"]
    total.update({
        "requestedStreams": args.streams,
        "durationS": args.duration,
        "eventsPerSecond": events / args.duration,
        "p50Ms": percentile(hist, events, 0.50),
        "p99Ms": percentile(hist, events, 0.99),
        "maxMs": percentile(hist, events, 1.0),
        "errors": errors,
    })
    print(json.dumps(total))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
