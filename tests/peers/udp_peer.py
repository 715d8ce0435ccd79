#!/usr/bin/python3
"""UDP peer for the socket tests.

Binds 127.0.0.1 (or ::1 with --family 6, or the --bind address) on port 0,
prints "PORT <n>" and runs until its standard input closes. Modes:

  echo  sends every datagram back to its sender
  send  sends --count datagrams of --size bytes to --to-port on the same
        loopback address (byte i of datagram k is (k + i) % 256), then
        prints "SENT <count>"
  ask   sends "ping" to --to-host:--to-port every 100 ms until an answer
        comes, then prints "REPLY <answer>"; after --tries tries (100, a
        hang limit) it prints "NOREPLY"
"""
import argparse
import os
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "send", "ask"])
    parser.add_argument("--bind", default="")
    parser.add_argument("--to-host", default="")
    parser.add_argument("--family", type=int, choices=[4, 6], default=4)
    parser.add_argument("--to-port", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--tries", type=int, default=100)
    args = parser.parse_args()

    family = socket.AF_INET if args.family == 4 else socket.AF_INET6
    host = args.bind or ("127.0.0.1" if args.family == 4 else "::1")
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    if args.mode == "send":
        for k in range(args.count):
            sock.sendto(bytes(((k + i) % 256 for i in range(args.size))), (host, args.to_port))
        print("SENT %d" % args.count, flush=True)
        threading.Event().wait()
    if args.mode == "ask":
        sock.settimeout(0.1)
        for _ in range(max(args.tries, 1)):
            sock.sendto(b"ping", (args.to_host, args.to_port))
            try:
                data, _sender = sock.recvfrom(65536)
            except socket.timeout:
                continue
            print("REPLY %s" % data.decode("ascii", "replace"), flush=True)
            threading.Event().wait()
        print("NOREPLY", flush=True)
        threading.Event().wait()
    while True:
        data, sender = sock.recvfrom(65536)
        sock.sendto(data, sender)


if __name__ == "__main__":
    main()
