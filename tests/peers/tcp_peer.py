#!/usr/bin/python3
"""TCP peer for the socket tests.

Binds 127.0.0.1 (or ::1 with --family 6, or --bind ADDRESS) on port 0,
prints "PORT <n>" and serves every connection in the chosen mode until its
standard input closes, so a crashed test never leaves it behind. Modes:

  echo          sends back what it reads (--delay-ms between reads makes it
                a slow reader, --chunk sets the read size)
  sink          reads and discards; with --answer-after N sends one byte once
                N bytes have arrived
  source        sends --bytes N, then closes
  source-reset  sends --bytes N, then resets (linger on, 0 seconds)
  hold          accepts and keeps the connection open, reading nothing
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time


def serve(conn, args):
    try:
        if args.mode == "echo":
            while True:
                data = conn.recv(args.chunk)
                if not data:
                    break
                conn.sendall(data)
                if args.delay_ms:
                    time.sleep(args.delay_ms / 1000.0)
        elif args.mode == "sink":
            seen = 0
            answered = False
            while True:
                data = conn.recv(args.chunk)
                if not data:
                    break
                seen += len(data)
                if args.answer_after and not answered and seen >= args.answer_after:
                    conn.sendall(b"!")
                    answered = True
                if args.delay_ms:
                    time.sleep(args.delay_ms / 1000.0)
        elif args.mode in ("source", "source-reset"):
            block = bytes((i % 251 for i in range(65536)))
            left = args.bytes
            while left > 0:
                piece = block[: min(left, len(block))]
                conn.sendall(piece)
                left -= len(piece)
            if args.mode == "source-reset":
                # Let the bytes reach the other side before the reset drops
                # whatever is still queued here.
                time.sleep(0.2)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif args.mode == "hold":
            threading.Event().wait()
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "sink", "source", "source-reset", "hold"])
    parser.add_argument("--family", type=int, choices=[4, 6], default=4)
    parser.add_argument("--bytes", type=int, default=0)
    parser.add_argument("--chunk", type=int, default=65536)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--answer-after", type=int, default=0)
    parser.add_argument("--bind", default="")
    args = parser.parse_args()

    family = socket.AF_INET if args.family == 4 else socket.AF_INET6
    host = args.bind or ("127.0.0.1" if args.family == 4 else "::1")
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
