#!/usr/bin/python3
"""Probe: one GET every 20 ms on a fresh keep-alive connection (reconnecting
after a failure) for --duration seconds; prints JSON with the count, the
failures and the latency percentiles in ms (CLOCK_MONOTONIC). Loopback only.

Usage: probe_client.py --port P [--host 127.0.0.1|::1] [--path /small]
[--duration S] [--interval-ms 20] [--timeout S]
"""
import argparse
import json
import socket
import sys
import time

LOOPBACK = ("127.0.0.1", "::1")


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


def one_request(sock, path):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: probe\r\n\r\n" % path).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in body")
        body += chunk
    return status


def run(host, port, path, duration, interval, timeout, tls=None, first_answer=None):
    """With `tls` (an ssl.SSLContext) every connection is HTTPS; `first_answer`
    (a threading.Event) is set once the first request has been answered."""
    if host not in LOOPBACK:
        raise ValueError("loopback only")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    latencies, failures = [], 0
    sock = None
    end = time.monotonic() + duration
    next_at = time.monotonic()
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            if sock is None:
                sock = socket.socket(family, socket.SOCK_STREAM)
                sock.settimeout(timeout)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.connect((host, port))
                if tls is not None:
                    sock = tls.wrap_socket(sock, server_hostname=host)
            status = one_request(sock, path)
            if status != 200:
                failures += 1
            latencies.append((time.monotonic() - start) * 1000.0)
            if first_answer is not None:
                first_answer.set()
        except (OSError, ValueError, IndexError):
            failures += 1
            if sock is not None:
                sock.close()
            sock = None
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_at = time.monotonic()
    if sock is not None:
        sock.close()
    return {"count": len(latencies), "failures": failures,
            "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
            "max": max(latencies) if latencies else None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/small")
    parser.add_argument("--duration", type=float, default=2.0)
    parser.add_argument("--interval-ms", type=float, default=20.0)
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()
    print(json.dumps(run(args.host, args.port, args.path, min(args.duration, 120.0),
                         args.interval_ms / 1000.0, args.timeout)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
