#!/usr/bin/python3
"""The HTTPS port of ry_http_testd under clients that never finish TLS.

Cases (--case):
- silent: 300 TCP connections that never send a ClientHello, handshake
  limit 1 s, an HTTPS probe running throughout: the probe keeps its p99
  (--probe-p99-ms, 0 only reports it) with no failure; the connections
  beyond 256 handshakes at once are closed at once, the other 256 at the
  limit (1.0-1.4 s after their connect); the listener's ERROR line comes at
  most once a second, and its counts add up to the 300 connections.
- mixed: the server under ry_run_limited with 128 descriptors, 300 holders
  on the HTTPS port, every other one stopped in the middle of its handshake
  (its ClientHello sent, the server's answer never read): over 2 s of
  exhaustion the CPU time grows by less than 100 ms, the accept failure
  line appears at most once a second, and once the holders close a new
  HTTPS request is answered within 1 s and the descriptors return to their
  baseline.

Time bounds scale with --scale. Exit 0 on success, 1 on a finding.
"""
import argparse
import re
import selectors
import socket
import sys
import threading
import time

import testd as support
import tls_support

DROP_LINE = "[RySslServer] TLS handshake failed or socket closed before encryption"
# Handshakes the listener runs at once; connections past it are closed at once.
HANDSHAKE_CAP = 256
# Every client here is 127.0.0.1: the cap per source and the first-byte
# limit are opened up to the whole cap and time limit, so the cases measure
# the listener's own bounds (RySslServerTest covers the other two).
WHOLE_LISTENER = ["--handshakes-per-source", str(HANDSHAKE_CAP), "--first-byte-ms", "600000"]
STAMP = re.compile(r"^\[(\d+\.\d+)\]")
MORE = re.compile(r": (\d+) more since the last line")


class TlsProbe(threading.Thread):
    def __init__(self, port, duration, context):
        super().__init__(daemon=True)
        self.port, self.duration, self.context, self.result = port, duration, context, None
        self.answered = threading.Event()

    def run(self):
        import probe_client
        self.result = probe_client.run("127.0.0.1", self.port, "/small", self.duration, 0.02, 5.0, tls=self.context,
                                       first_answer=self.answered)


def https_small(port, context, timeout):
    return support.get_whole(port, "/small", timeout, context)


def open_holders(port, count):
    holders = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        holders.append((sock, time.monotonic()))
    return holders


def drop_lines(server, since=None):
    """(server time stamp, connections counted) of each listener drop line."""
    out = []
    for _, line in list(server.stderr_lines):
        if DROP_LINE not in line:
            continue
        stamp = STAMP.match(line)
        more = MORE.search(line)
        out.append((float(stamp.group(1)) if stamp else None, int(more.group(1)) if more else 1))
    return out


def check_rate(lines, findings):
    stamps = [s for s, _ in lines if s is not None]
    for earlier, later in zip(stamps, stamps[1:]):
        if later - earlier < 0.95:
            findings.append("two drop lines %.3f s apart (lines: %s)" % (later - earlier, lines))
            break


def case_silent(args, certificate, findings):
    scale = args.scale
    limit = 1.0 * scale
    cap = HANDSHAKE_CAP
    server = support.Testd(args.testd, ["--header-ms", str(int(1000 * scale)), "--body-ms", str(int(1000 * scale)),
                                        "--write-ms", str(int(1000 * scale)), "--idle-ms", str(int(2000 * scale)),
                                        "--handshake-ms", str(int(1000 * scale))] + WHOLE_LISTENER +
                          certificate.options())
    holders = []
    try:
        context = certificate.client_context()
        # From before the flood to well after the last drop: the burst of
        # server starts is one stall, the p99 is over the whole run.
        probe = TlsProbe(server.tls_port, 2.0 * limit + 3.0, context)
        probe.start()
        # The probe's own handshake must be done before the flood, or it
        # holds one of the handshake slots the flood is counted against.
        if not probe.answered.wait(5.0 * scale):
            findings.append("the probe's first request was not answered within %.1f s" % (5.0 * scale))
        holders = open_holders(server.tls_port, args.connections)
        selector = selectors.DefaultSelector()
        for index, (sock, _) in enumerate(holders):
            selector.register(sock, selectors.EVENT_READ, index)
        closed = {}
        end = time.monotonic() + limit + 1.5 * scale
        while len(closed) < len(holders) and time.monotonic() < end:
            for key, _ in selector.select(0.05):
                at = time.monotonic()
                try:
                    data = key.fileobj.recv(4096)
                except (ConnectionResetError, BlockingIOError):
                    data = b""
                if data:
                    findings.append("a silent connection received %d bytes" % len(data))
                selector.unregister(key.fileobj)
                closed[key.data] = at - holders[key.data][1]
        selector.close()
        probe.join()
        # Nothing but the cap closes a silent connection before the limit;
        # "at once" is after the set-up of the 256 accepted before it,
        # which takes a loaded machine some hundreds of milliseconds.
        at_once = [t for t in closed.values() if t < limit - 0.05]
        print("closed at once: %d, the last %.3f s after its connect" % (len(at_once), max(at_once or [0])))
        at_limit = [t for t in closed.values() if limit - 0.05 <= t <= limit + 0.4 * scale]
        expected_at_once = max(0, args.connections - cap)
        if len(closed) != len(holders):
            findings.append("%d of %d silent connections still open" % (len(holders) - len(closed), len(holders)))
        if len(at_once) != expected_at_once:
            findings.append("%d connections closed at once, expected %d (beyond %d handshakes)" %
                            (len(at_once), expected_at_once, cap))
        if len(at_limit) != len(holders) - expected_at_once:
            others = sorted(t for t in closed.values() if t >= limit - 0.05)
            findings.append("%d connections closed at the limit, expected %d (closed after: %s)" %
                            (len(at_limit), len(holders) - expected_at_once,
                             ["%.2f" % t for t in others if not limit - 0.05 <= t <= limit + 0.4 * scale][:8]))
        result = probe.result or {}
        print("probe over TLS: %s" % result)
        if result.get("failures", 1) != 0 or not result.get("count"):
            findings.append("probe failures: %s" % result)
        elif args.probe_p99_ms and result["p99"] >= args.probe_p99_ms:
            findings.append("probe p99 %.1f ms (bound %d ms)" % (result["p99"], args.probe_p99_ms))
        # The listener reports every dropped connection, at most once a second.
        deadline = time.monotonic() + 2.5
        while sum(n for _, n in drop_lines(server)) < len(holders) and time.monotonic() < deadline:
            time.sleep(0.1)
        lines = drop_lines(server)
        counted = sum(n for _, n in lines)
        print("drop lines: %s" % lines)
        if counted != len(holders):
            findings.append("the drop lines count %d connections, %d were dropped (%d lines)" %
                            (counted, len(holders), len(lines)))
        check_rate(lines, findings)
        if not server.wait_idle(2.0 * scale):
            findings.append("sessions or lingering sockets left: %s" % server.stats())
    finally:
        for sock, _ in holders:
            sock.close()
        server.stop()


def case_mixed(args, certificate, findings):
    scale = args.scale
    server = support.Testd(args.testd, ["--header-ms", "30000", "--body-ms", "1000", "--write-ms", "1000",
                                        "--idle-ms", "30000"] + WHOLE_LISTENER + certificate.options(),
                           limited=args.limited, nofile=args.nofile)
    exhausting = args.nofile < 300
    holders = []
    try:
        context = certificate.client_context()
        https_small(server.tls_port, context, 5)
        time.sleep(0.2)
        _, baseline = server.proc_figures()
        hello = tls_support.client_hello()
        holders = open_holders(server.tls_port, 300)
        time.sleep(0.2)
        stopped = 0
        for sock, _ in holders[::2]:
            try:
                sock.send(hello)  # and never a byte more: the handshake stops in its middle
                stopped += 1
            except OSError:
                pass
        if stopped < 140:
            findings.append("only %d holders could send their ClientHello" % stopped)
        time.sleep(0.5)
        if not exhausting:
            # Every holder the handshake cap lets in accepted first (the
            # sanitizer build is slow at a burst of handshakes): the window
            # then measures the held state.
            held = baseline + min(len(holders), HANDSHAKE_CAP)
            end = time.monotonic() + 5.0 * scale
            while server.proc_figures()[1] < held and time.monotonic() < end:
                time.sleep(0.1)
            # ... and the ClientHellos answered: under the sanitizers the
            # key exchanges of 150 handshakes take a while of their own.
            last = server.proc_figures()[0]
            while time.monotonic() < end:
                time.sleep(0.25)
                now = server.proc_figures()[0]
                if now - last < 10:
                    break
                last = now
        spent, fds, lines = server.held_window()
        if spent >= 100 * scale:
            findings.append("CPU grew by %.0f ms over 2 s of exhaustion" % spent)
        if exhausting and fds < args.nofile - 8:
            findings.append("only %d descriptors in use: the limit was never reached" % fds)
        if not exhausting and fds < held:
            findings.append("only %d descriptors in use: the holders were not all accepted" % fds)
        if exhausting and not any("accept failed" in line for _, line in server.stderr_lines):
            findings.append("no accept failure line while exhausted")
        print("exhaustion: %d descriptors (baseline %d), CPU +%.0f ms in 2 s, %d accept failure lines, "
              "%d holders stopped after their ClientHello" % (fds, baseline, spent, len(lines), stopped))
        if len(lines) > 3:
            findings.append("%d accept failure lines in 2 s" % len(lines))
        for sock, _ in holders:
            sock.close()
        holders = []
        started = time.monotonic()
        answered = False
        while time.monotonic() - started < 1.0 * scale and not answered:
            try:
                answered = b" 200 " in https_small(server.tls_port, context, 1.0 * scale)[:16]
            except OSError:
                time.sleep(0.05)
        if not answered:
            findings.append("no HTTPS answer within 1 s after the holders closed")
        end = time.monotonic() + 3.0 * scale
        while server.proc_figures()[1] > baseline and time.monotonic() < end:
            time.sleep(0.05)
        if server.proc_figures()[1] > baseline:
            findings.append("descriptors %d, baseline %d" % (server.proc_figures()[1], baseline))
        check_rate(drop_lines(server), findings)
    finally:
        for sock, _ in holders:
            sock.close()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--limited")
    # The sanitizer build runs with a table that never fills (its runtime
    # needs free descriptors) and keeps every check but the exhaustion ones.
    parser.add_argument("--nofile", type=int, default=128)
    parser.add_argument("--case", required=True, choices=["silent", "mixed"])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--probe-p99-ms", type=float, default=200.0)
    args = parser.parse_args()
    findings = []
    with tls_support.Certificate() as certificate:
        if args.case == "silent":
            case_silent(args, certificate, findings)
        else:
            case_mixed(args, certificate, findings)
    for finding in findings:
        print("FAIL %s: %s" % (args.case, finding))
    print("tls_suite %s: %d finding(s)" % (args.case, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
