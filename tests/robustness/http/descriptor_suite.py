#!/usr/bin/python3
"""Descriptor exhaustion: ry_http_testd under ry_run_limited with 128
descriptors.

Cases (--case): held (300 clients connect and send nothing; over 2 s of
exhaustion the server's CPU time grows by less than 100 ms, the accept
failure line appears at most once a second, and once the holders close a new
request is answered within 1 s and the descriptor count returns to its
baseline), churn (1000 connect-and-close cycles, half after a partial head:
no descriptor, session or spool file left). CPU time and descriptors come
from /proc/<pid>. Bounds scale with --scale. Exit 0 on success, 1 on a
finding.
"""
import argparse
import os
import socket
import sys
import time

import testd as support


def request_small(port, timeout):
    return support.get_whole(port, "/small", timeout)


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--limited", required=True)
    parser.add_argument("--case", required=True, choices=["held", "churn"])
    parser.add_argument("--scale", type=float, default=1.0)
    # Above the 300 holders the table never fills: the sanitizer build runs
    # so, because its runtime needs free descriptors of its own (UBSan's type
    # check opens a pipe and reports a sound object as "invalid vptr" when it
    # cannot), and keeps every check but the exhaustion ones.
    parser.add_argument("--nofile", type=int, default=128)
    args = parser.parse_args()
    scale = args.scale
    exhausting = args.nofile < 300
    findings = []
    server = support.Testd(args.testd, ["--header-ms", "30000", "--body-ms", "1000", "--write-ms", "1000",
                                        "--idle-ms", "30000"], limited=args.limited, nofile=args.nofile)
    try:
        request_small(server.port, 5)
        time.sleep(0.2)
        _, baseline = server.proc_figures()
        if args.case == "held":
            holders = []
            for _ in range(300):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", server.port))
                holders.append(sock)
            time.sleep(0.5)
            if not exhausting:
                # Every holder accepted (the sanitizer build is slow at a
                # burst): the window then measures the held state alone.
                if not wait_for(lambda: server.stats()["sessions"] >= len(holders) + 1, 5.0 * scale):
                    findings.append("holders not all served: %s" % server.stats())
                time.sleep(0.2)
            spent, fds, lines = server.held_window()
            if spent >= 100 * scale:
                findings.append("CPU grew by %.0f ms over 2 s of exhaustion" % spent)
            if exhausting and fds < args.nofile - 8:
                findings.append("only %d descriptors in use: the limit was never reached" % fds)
            if not exhausting and fds < 300:
                findings.append("only %d descriptors in use: the holders were not all accepted" % fds)
            if exhausting and not any("accept failed" in line for _, line in server.stderr_lines):
                findings.append("no accept failure line while exhausted")
            if len(lines) > 3:
                findings.append("%d accept failure lines in 2 s" % len(lines))
            for sock in holders:
                sock.close()
            started = time.monotonic()
            answered = False
            while time.monotonic() - started < 1.0 * scale and not answered:
                try:
                    answered = b" 200 " in request_small(server.port, 1.0 * scale)[:16]
                except OSError:
                    time.sleep(0.05)
            if not answered:
                findings.append("no answer within 1 s after the holders closed")
        else:
            for index in range(1000):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.settimeout(5)
                sock.connect(("127.0.0.1", server.port))
                if index % 2:
                    sock.sendall(b"POST /echo HTTP/1.1\r\nHost: d\r\nContent-Le")
                sock.close()
            if not server.wait_idle(3.0 * scale):
                findings.append("sessions or lingering sockets left after churn: %s" % server.stats())
            spool = server.spool
            left = os.listdir(spool) if os.path.isdir(spool) else []
            if left:
                findings.append("spool files left: %s" % left[:5])
        if not wait_for(lambda: server.proc_figures()[1] <= baseline, 3.0 * scale):
            findings.append("descriptors %d, baseline %d" % (server.proc_figures()[1], baseline))
    finally:
        server.stop()
    saturated = sum("RyFiberPool saturated" in line for _, line in server.stderr_lines)
    if saturated:
        print("%d fiber-pool refusals logged" % saturated)
    for finding in findings:
        print("FAIL %s: %s" % (args.case, finding))
    print("descriptor_suite %s: %d finding(s)" % (args.case, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
