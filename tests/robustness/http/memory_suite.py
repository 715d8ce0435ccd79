#!/usr/bin/python3
"""Memory bounds: header pressure. 500 connections each send 30 KiB of header
lines at once and stop before the blank line: at the peak the server's RSS
(from /stats, sampled every 100 ms) stays under 48 KiB per connection plus
16 MiB, and each connection gets 408 at the header time-out; a 33 KiB
header block gets 431. Exit 0 on success, 1 on a finding.
"""
import argparse
import select
import socket
import sys
import time

import testd as support  # noqa: I100 (puts the peers on the path)

import hostile_client  # noqa: E402


def head_lines(total):
    lines, size, index = [], 0, 0
    while size < total:
        line = "X-Pressure-%d: %s\r\n" % (index, "v" * 390)  # under the 100-field limit
        lines.append(line)
        size += len(line)
        index += 1
    return "GET /small HTTP/1.1\r\nHost: m\r\n" + "".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    scale = args.scale
    findings = []
    limit_ms = int(1000 * scale)
    server = support.Testd(args.testd, ["--header-ms", str(limit_ms), "--idle-ms", str(2 * limit_ms)])
    try:
        big = (head_lines(33 * 1024) + "\r\n").encode()
        result = hostile_client.replay("127.0.0.1", server.port, big, "whole", None, 5.0 * scale)
        statuses = [r["status"] for r in result["responses"]]
        if statuses != [431]:
            findings.append("33 KiB block: %s" % statuses)
        baseline = server.stats()["rssKiB"]
        data = head_lines(30 * 1024).encode()
        socks, sent_at = [], []
        for _ in range(args.connections):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            sock.sendall(data)
            socks.append(sock)
            sent_at.append(time.monotonic())
        peak = baseline
        pending = {s.fileno(): i for i, s in enumerate(socks)}
        answers = {}
        end = time.monotonic() + 4.0 * scale
        next_sample = 0.0
        while pending and time.monotonic() < end:
            if time.monotonic() >= next_sample:
                peak = max(peak, server.stats(10.0 * scale)["rssKiB"])
                next_sample = time.monotonic() + 0.1
            ready, _, _ = select.select(list(pending), [], [], 0.05)
            for fd in ready:
                index = pending.pop(fd)
                try:
                    chunk = socks[index].recv(64)
                except OSError:
                    chunk = b""
                answers[index] = (chunk[9:12], time.monotonic() - sent_at[index])
        for sock in socks:
            sock.close()
        allowed = 48 * args.connections + 16 * 1024
        if peak - baseline >= allowed:
            findings.append("RSS grew by %d KiB, allowed %d" % (peak - baseline, allowed))
        late = [i for i in range(args.connections) if i not in answers]
        if late:
            findings.append("%d connections never answered" % len(late))
        wrong = [(i, a) for i, a in answers.items() if a[0] != b"408" or a[1] < 1.0 * scale - 0.05]
        if wrong:
            findings.append("%d answers not a 408 at the time-out, e.g. %s" % (len(wrong), wrong[:3]))
        print("header pressure: RSS %d -> %d KiB" % (baseline, peak))
        if not server.wait_sessions(0, 3.0 * scale):
            findings.append("sessions left: %s" % server.stats())
    finally:
        server.stop()
    for finding in findings:
        print("FAIL %s" % finding)
    print("memory_suite: %d finding(s)" % len(findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
