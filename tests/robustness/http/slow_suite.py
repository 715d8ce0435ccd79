#!/usr/bin/python3
"""Slow clients against ry_http_testd with shortened time-outs (header,
body and write 1000 ms, idle 2000 ms), a probe running throughout.

Cases (--case): headers (a header byte every 500 ms: 408 1.0-1.4 s after the
first byte), body (a body byte every 500 ms, half pausing 1500 ms midway:
the steady half served, the pausing half 408 1.0-1.4 s after its last byte),
lines ("\\r\\n" every 600 ms, eight of them, the most the server takes:
408 before the eighth, so the header time-out counts from the first line and
no line restarts it), read (reading /big at 32 bytes a second: every session
closed by the write time-out). The probe's p99 stays under 100 ms with no failure,
and afterwards /stats shows no session within the time-out plus 1 s. Bounds
scale with --scale. Exit 0 on success, 1 on a finding.

Load: when slowhttptest is installed (and --load is auto), it produces the
slow-header (-H), slow-body (-B) and slow-read (-X) loads, bounded in
connections, rate and duration and aimed at 127.0.0.1 only, beside 10
connections of slow_clients.py whose timings are checked; otherwise
slow_clients.py produces the whole count. The tool's report is never read:
the assertions come from the measured clients, the probe and /stats.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

import testd as support


def report(case, findings):
    for finding in findings[:20]:
        print("FAIL %s: %s" % (case, finding))
    print("slow_suite %s: %d finding(s)" % (case, len(findings)))
    return 1 if findings else 0


def check(findings, condition, text):
    if not condition:
        findings.append(text)


def stream_case(args, findings):
    """Stalled stream clients: `--connections` readers on /stream at 100
    events a second, 5 of them stop reading after a second. The 5 are dropped
    with more than 1 MiB less one event pending; every other reader gets every
    event (consecutive sequence numbers) with a delivery p99 under the bound,
    measured against the send time each event carries (CLOCK_MONOTONIC)."""
    import re
    import selectors
    import socket
    import threading

    scale = args.scale
    pad = 16 * 1024  # the test server's padding of every event
    server = support.Testd(args.testd, ["--stream-rate", "100", "--idle-ms", str(int(2000 * scale))])
    dropped = []

    def read_stdout():
        for line in server.proc.stdout:
            if line.startswith(b"DROPPED"):
                dropped.append(int((line.split() + [b"0"])[1]))

    threading.Thread(target=read_stdout, daemon=True).start()
    count, stalled_count = args.connections, 5
    event_bytes = len('event: log\nid: 1000\ndata: {"n":1000,"t":1000000000000,"pad":""}\n\n') + pad
    frame = re.compile(rb'event: log\nid: \d+\ndata: \{"n":(\d+),"t":(\d+),')
    socks = []
    try:
        for index in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if index < stalled_count:
                # A small window, so the server's buffer fills as it does for
                # a client that stopped reading across a real network.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(b"GET /stream HTTP/1.1\r\nHost: s\r\n\r\n")
            sock.setblocking(False)
            socks.append(sock)
        probe = support.Probe(server.port, 5.0)
        probe.start()
        selector = selectors.DefaultSelector()
        state = {}
        for index, sock in enumerate(socks):
            selector.register(sock, selectors.EVENT_READ, index)
            state[index] = {"buffer": b"", "last": None, "gaps": 0, "events": 0, "ready": False, "closed": False}
        latencies = []
        start = time.monotonic()
        stall_at, end = start + 1.0, start + 6.0 * scale
        while time.monotonic() < end:
            if stall_at and time.monotonic() >= stall_at:
                for sock in socks[:stalled_count]:
                    selector.unregister(sock)
                stall_at = None
            for key, _ in selector.select(0.05):
                index = key.data
                entry = state[index]
                try:
                    chunk = key.fileobj.recv(32768)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                now = time.monotonic_ns()
                if not chunk:
                    entry["closed"] = True
                    selector.unregister(key.fileobj)
                    continue
                data = entry["buffer"] + chunk
                frames = data.split(b"\n\n")
                entry["buffer"] = frames.pop()
                for text in frames:
                    if b"event: ready" in text:
                        entry["ready"] = True
                    match = frame.match(text + b"\n\n") if text.startswith(b"event: log") else None
                    if not match:
                        continue
                    n, sent = int(match.group(1)), int(match.group(2))
                    if entry["last"] is not None and n != entry["last"] + 1:
                        entry["gaps"] += 1
                    entry["last"] = n
                    entry["events"] += 1
                    if index >= stalled_count:
                        latencies.append((now - sent) / 1e6)
        stats = server.stats()
        probe.join(30)
        readers = [state[i] for i in range(stalled_count, count)]
        check(findings, all(r["ready"] for r in state.values()), "a client got no ready event")
        check(findings, not any(r["closed"] for r in readers), "%d readers closed" % sum(r["closed"] for r in readers))
        check(findings, sum(r["gaps"] for r in readers) == 0,
              "events lost: %d gaps" % sum(r["gaps"] for r in readers))
        least = min(r["events"] for r in readers)
        # The sanitizer build cannot keep the full rate; it still loses nothing.
        check(findings, least >= 480 / scale, "a reader got only %d events in %.0f s" % (least, 6.0 * scale))
        latencies.sort()
        p99 = latencies[int(len(latencies) * 0.99)] if latencies else None
        print("stream: %d events delivered to %d readers, p99 %.2f ms, max %.2f ms; dropped with %s bytes pending" %
              (len(latencies), len(readers), p99 or -1, latencies[-1] if latencies else -1, dropped))
        check(findings, p99 is not None, "no delivery measured")
        if args.delivery_p99_ms:
            check(findings, (p99 or 1e9) < args.delivery_p99_ms, "delivery p99 %s ms" % p99)
        check(findings, len(dropped) == stalled_count, "%d clients dropped, not %d" % (len(dropped), stalled_count))
        check(findings, all(p + event_bytes > 1024 * 1024 for p in dropped),
              "dropped before 1 MiB was pending: %s" % dropped)
        check(findings, stats["streamClients"] == count - stalled_count, "stream clients: %s" % stats)
        # The stalled clients find their stream ended once they read again.
        for sock in socks[:stalled_count]:
            sock.setblocking(True)
            sock.settimeout(5.0 * scale)
            try:
                while sock.recv(262144):
                    pass
            except socket.timeout:
                findings.append("a dropped client's connection stayed open")
            except OSError:
                pass
        result = probe.result or {}
        check(findings, result.get("failures") == 0 and result.get("count", 0) > 0, "probe failures: %s" % result)
        print("probe: %s" % result)
        for sock in socks:
            sock.close()
        end = time.monotonic() + 3.0 * scale
        while time.monotonic() < end and server.stats()["streamClients"]:
            time.sleep(0.1)
        check(findings, server.stats()["streamClients"] == 0, "stream clients left: %s" % server.stats())
        check(findings, server.wait_idle(3.0 * scale), "sessions or lingering sockets left: %s" % server.stats())
    finally:
        for sock in socks:
            sock.close()
        server.stop()


MEASURED = 10  # own clients timed beside the tool's load


class SessionPeak(threading.Thread):
    """The most sessions /stats showed (besides its own), sampled every 100 ms
    until finish(), called once the clients are done: shows that the load
    reached the server, however late a loaded machine started the clients."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.peak = server, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, self.server.stats()["sessions"] - 1)
            except (OSError, ValueError):
                pass
            self.done.wait(0.1)

    def finish(self):
        self.done.set()
        self.join(30)


def tool_load(case, port, count, seconds):
    """Starts slowhttptest with the case's pattern against 127.0.0.1, or
    answers None when it is not installed."""
    tool = shutil.which("slowhttptest")
    if tool is None or count <= 0:
        return None
    path, mode = {"headers": ("/small", ["-H", "-x", "24"]),
                  "body": ("/echo", ["-B", "-s", "64", "-x", "4"]),
                  "read": ("/big", ["-X", "-k", "1", "-n", "1", "-w", "1", "-y", "512", "-z", "32"])}[case]
    command = [tool, "-c", str(count), "-r", str(max(50, count)), "-i", "1", "-l", str(max(1, int(seconds))),
               "-p", "2", "-u", "http://127.0.0.1:%d%s" % (port, path)] + mode
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_load(load, seconds):
    if load is None:
        return
    try:
        load.wait(seconds)
    except subprocess.TimeoutExpired:
        load.terminate()
        load.wait(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--case", required=True, choices=["headers", "body", "lines", "read", "stream"])
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--probe-p99-ms", type=float, default=100.0, help="0: report the probe's p99 only")
    parser.add_argument("--delivery-p99-ms", type=float, default=50.0,
                        help="stream: 0 reports the delivery p99 only")
    parser.add_argument("--load", choices=["auto", "python"], default="auto",
                        help="python: slow_clients.py even when slowhttptest is installed")
    args = parser.parse_args()
    scale = args.scale
    if args.case == "stream":
        findings = []
        stream_case(args, findings)
        return report(args.case, findings)
    # Under the sanitizers every time-out and bound is scaled alike.
    limit_ms = str(int(1000 * scale))
    server = support.Testd(args.testd, ["--header-ms", limit_ms, "--body-ms", limit_ms, "--write-ms", limit_ms,
                                        "--idle-ms", str(int(2000 * scale))])
    findings = []
    load = None
    try:
        total = args.connections if args.case != "read" else min(args.connections, 50)
        count = total
        if args.case != "lines" and args.load == "auto" and shutil.which("slowhttptest"):
            count = min(total, MEASURED)
            seconds = {"headers": 4, "body": 6, "read": 4}[args.case] * scale
            load = tool_load(args.case, server.port, total - count, seconds)
        if load is not None:
            print("load: slowhttptest, %d connections, beside %d measured slow_clients.py connections" %
                  (total - count, count))
        else:
            print("load: slow_clients.py, %d connections" % count)
        probe = support.Probe(server.port, 3.0 if args.case != "read" else 4.0)
        probe.start()
        sessions = SessionPeak(server)
        sessions.start()
        if args.case == "headers":
            records = support.run_slow_clients(server.port, "--pattern", "headers", "--connections", count,
                                               "--interval-ms", 500, "--length", 64, "--max-seconds", 4 * scale)
            for index, r in enumerate(records):
                delay = (r["at"] or 99) - (r["first"] or 0)
                check(findings, r["status"] == 408 and 1.0 * scale <= delay <= 1.4 * scale,
                      "connection %d: %s after %.3f s" % (index, r["status"], delay))
        elif args.case == "body":
            records = support.run_slow_clients(server.port, "--pattern", "body", "--connections", count,
                                               "--interval-ms", 500, "--length", 6, "--pause-half", 1.5 * scale,
                                               "--max-seconds", 8 * scale)
            for index, r in enumerate(records):
                if index % 2 == 0:
                    check(findings, r["status"] == 200, "steady connection %d: %s" % (index, r["status"]))
                else:
                    delay = (r["at"] or 99) - (r["last"] or 0)
                    check(findings, r["status"] == 408 and 1.0 * scale <= delay <= 1.4 * scale,
                          "pausing connection %d: %s %.3f s after its last byte" % (index, r["status"], delay))
        elif args.case == "lines":
            # Each line comes well inside the time-out, so a timer restarted
            # per line would let all eight through and answer only after the
            # last. The check is on the order of events, not on a delay: a
            # loaded machine makes the answer late, and the client with it.
            lines = 8
            records = support.run_slow_clients(server.port, "--pattern", "lines", "--connections", count,
                                               "--interval-ms", 600 * scale, "--length", lines,
                                               "--max-seconds", 8 * scale)
            delays = []
            for index, r in enumerate(records):
                delay = (r["at"] or 99) - (r["first"] or 0)
                delays.append(delay)
                check(findings, r["status"] == 408 and (r["sendsAtAnswer"] or lines) < lines,
                      "connection %d: %s after %.3f s, %s of %d lines sent by then" %
                      (index, r["status"], delay, r["sendsAtAnswer"], lines))
            delays.sort()
            print("lines: 408 after %.3f s (median %.3f s, last %.3f s) from the first line" %
                  (delays[0], delays[len(delays) // 2], delays[-1]) if delays else "lines: no connection")
        else:
            readers = subprocess.Popen([sys.executable, os.path.join(support.PEERS, "slow_clients.py"),
                                        "--port", str(server.port), "--pattern", "read", "--connections",
                                        str(count), "--rate", "32", "--path", "/big",
                                        "--max-seconds", str(4 * scale)], stdout=subprocess.DEVNULL)
            try:
                readers_count = count
                end = time.monotonic() + 5.0 * scale
                while time.monotonic() < end and server.stats()["sessions"] < readers_count + 1:
                    time.sleep(0.05)
                started = time.monotonic()
                closed = server.wait_idle(6.0 * scale)
                print("slow readers closed %.2f s after all were served" % (time.monotonic() - started))
                check(findings, closed,
                      "slow readers still served after the write time-out: %s" % server.stats())
                warnings = sum("write timeout" in line for _, line in server.stderr_lines)
                # The tool's readers may be closed by the time-out as well.
                check(findings, warnings == total if load is None else count <= warnings <= total,
                      "%d write time-out warnings" % warnings)
            finally:
                readers.wait(30)
        probe.join(30)
        sessions.finish()
        print("sessions at the peak: %d of %d connections" % (sessions.peak, total))
        check(findings, sessions.peak >= total // 2, "the load reached %d sessions of %d" % (sessions.peak, total))
        end_load(load, 10.0 * scale)
        load = None
        result = probe.result or {}
        check(findings, result.get("failures") == 0 and result.get("count", 0) > 0,
              "probe failures: %s" % result)
        print("probe: %s" % result)
        if args.probe_p99_ms:
            check(findings, (result.get("p99") or 1e9) < args.probe_p99_ms, "probe p99 %s ms" % result.get("p99"))
        check(findings, server.wait_idle(3.0 * scale), "sessions or lingering sockets left: %s" % server.stats())
    finally:
        end_load(load, 0)
        server.stop()
    return report(args.case, findings)


if __name__ == "__main__":
    sys.exit(main())
